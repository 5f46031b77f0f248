#pragma once
// libcurl's own memory, wiped as libcurl gives it back.

namespace velmora::http {

// Before any other libcurl call of the process, curl_url() included: memory
// libcurl took from malloc must never come back through the wiping free.
// Callable from any thread, any number of times.
void init_curl_with_wiping_memory();

}  // namespace velmora::http
