#pragma once
// Small servers on loopback for the tests: a scripted HTTP(S) server
// whose routes the test writes, a raw TCP server that answers with fixed
// bytes (or nothing at all) to provoke what no proper server would send, and
// a hostile one that writes whatever bytes the test makes of each request and
// keeps every request it received.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace velmora::test {

// An in-process cpp-httplib server; add routes to `http` before start().
struct ScriptedServer {
  ScriptedServer() : server(std::make_unique<httplib::Server>()) {}
  ScriptedServer(const std::string& cert, const std::string& key)
      : server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), https(true) {}
  ~ScriptedServer() {
    server->stop();
    if (thread.joinable()) thread.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void start() {
    server->set_tcp_nodelay(true);  // TLS handshakes otherwise wait on delayed acknowledgements
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("scripted server: cannot listen");
    thread = std::thread([this] { server->listen_after_bind(); });
    // stop() is lost on a server that has not started listening yet.
    while (!server->is_running()) std::this_thread::yield();
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(https ? "https://" : "http://") + host + ":" + std::to_string(port);
  }

  std::unique_ptr<httplib::Server> server;
  bool https = false;
  int port = 0;
  std::thread thread;
};

// Accepts connections, reads each request's head, writes `reply` and closes;
// with `hold` set it keeps the connection open without closing it until the
// server ends, so the client is left waiting.
struct RawServer {
  explicit RawServer(std::string reply_bytes, bool hold_open = false) : reply(std::move(reply_bytes)), hold(hold_open) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 16) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw server: cannot listen");
    }
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop = true;
    thread.join();
    for (int fd : held) ::close(fd);
    ::close(listen_fd);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  void serve() {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) {
          if (stop) break;
          continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (hold) {
        held.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }

  std::string reply;
  bool hold;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::vector<int> held;
  std::thread thread;
};

// Listens on `address` (any of 127.0.0.0/8) at `port`, or a port the system
// picks; reads each request whole (its head, then as many body bytes as its
// Content-Length says), keeps it, and writes back what `answer` makes of it,
// byte for byte, then closes. Without an answer it closes at once.
struct HostileServer {
  using Answer = std::function<std::string(const std::string& request)>;

  explicit HostileServer(const std::string& address = "127.0.0.1", int wanted_port = 0) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(wanted_port));
    socklen_t len = sizeof addr;
    if (listen_fd < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 16) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listen_fd >= 0) ::close(listen_fd);
      throw std::runtime_error("hostile server: cannot listen on " + address + ":" + std::to_string(wanted_port));
    }
    host = address;
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    stop = true;
    thread.join();
    ::close(listen_fd);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string url() const { return "http://" + host + ":" + std::to_string(port); }

  void answer_with(Answer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
  // Every request so far, head and body as they arrived.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return requests;
  }
  void forget() {
    std::lock_guard lock(mutex);
    requests.clear();
  }

  static size_t content_length(const std::string& head) {
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      static constexpr std::string_view NAME = "content-length:";
      if (ascii_lowercase(std::string_view(head).substr(at + 2, NAME.size())) == NAME) {
        return std::strtoul(head.c_str() + at + 2 + NAME.size(), nullptr, 10);
      }
    }
    return 0;
  }

  void serve() {
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      size_t want = std::string::npos;
      char buf[4096];
      for (int idle = 0; (want == std::string::npos || request.size() < want) && idle < 40 && !stop;) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) {
          ++idle;
          continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        if (const size_t head = request.find("\r\n\r\n"); want == std::string::npos && head != std::string::npos) {
          want = head + 4 + content_length(request.substr(0, head + 2));
        }
      }
      std::string reply;
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (answer) reply = answer(request);
      }
      for (size_t off = 0; off < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  std::string host;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  Answer answer;
  std::vector<std::string> requests;
  std::thread thread;
};

}  // namespace velmora::test
