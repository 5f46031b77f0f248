# The two everyday commands; each installs what it needs first.
#   make run   build the application and run it against a local console
#   make test  build everything and run every test (also under sanitizers, and the fuzz targets briefly)

.PHONY: deps run test build-test package clean

deps:
	scripts/install-deps.sh

build-test: deps
	cmake --preset test
	cmake --build --preset test

test: build-test
	ctest --preset test
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz

run: deps
	scripts/run-local.sh

package: deps
	cmake --preset release
	cmake --build --preset release --target package

clean:
	rm -rf build
