// Included first into every source the portable check compiles. With the GNU
// extensions of glibc hidden, libc++ 16 still calls a few of them itself, and
// it has no std::move_only_function yet: both are filled in here, for the
// standard library's sake only. Nothing here is for the program's own code,
// which must compile with the strict POSIX declarations alone.

#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>

extern "C" {
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int vasprintf(char**, const char*, va_list);
long long strtoll_l(const char*, char**, int, locale_t);
unsigned long long strtoull_l(const char*, char**, int, locale_t);
float strtof_l(const char*, char**, locale_t);
double strtod_l(const char*, char**, locale_t);
long double strtold_l(const char*, char**, locale_t);
}

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <version>

#if !defined(__cpp_lib_move_only_function)
namespace std {
template <class>
class move_only_function;
template <class R, class... A>
class move_only_function<R(A...)> {
  struct holder {
    virtual ~holder() = default;
    virtual R call(A...) = 0;
  };
  template <class F>
  struct held : holder {
    F f;
    explicit held(F&& g) : f(std::move(g)) {}
    R call(A... a) override { return std::invoke(f, std::forward<A>(a)...); }
  };
  std::unique_ptr<holder> held_;

 public:
  move_only_function() noexcept = default;
  move_only_function(std::nullptr_t) noexcept {}
  template <class F>
  move_only_function(F&& f) : held_(std::make_unique<held<std::decay_t<F>>>(std::forward<F>(f))) {}
  R operator()(A... a) { return held_->call(std::forward<A>(a)...); }
  explicit operator bool() const noexcept { return held_ != nullptr; }
};
}  // namespace std
#endif
