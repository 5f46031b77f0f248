// The HTTP client as a module of its own, for programs that load it on first
// use. Built from the same sources in the same build as the program that loads
// it, so the records cross as they are.

#include "console/http.h"

extern "C" __attribute__((visibility("default"))) void velmora_http_perform(const velmora::http::Request* request,
                                                                            velmora::http::Reply* reply) {
  *reply = velmora::http::perform(*request);
}
