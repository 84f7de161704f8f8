// HTTP load client for the search benchmark: N threads, each with one keep-alive connection,
// send GET requests for the targets of a file (one per line, taken round-robin from a
// per-thread offset) and record each request's latency from the first byte sent to the last
// byte of the answer. Prints one line: count, p50, p99, mean (ms), requests/s, non-200 answers.
//
//   http_load HOST PORT TARGETS_FILE CLIENTS REQUESTS_PER_CLIENT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Numeric IPv4 only, since inet_pton resolves no names. A refused connection ends the whole
// process, so a returned descriptor is connected and the caller must close it.
int connectTo(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    std::exit(1);
  }
  // Nagle's algorithm could otherwise hold back a small segment until earlier data is
  // acknowledged, and that wait would be measured as latency.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer (Content-Length or chunked); returns the status, -1 on a broken connection.
int readAnswer(int fd, std::string& buf) {
  auto fill = [&]() {
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return -1;
  }
  // Skips the nine characters of "HTTP/1.1 " to land on the status digits.
  int status = std::atoi(buf.c_str() + 9);
  std::string head = buf.substr(0, headEnd);
  // Header names are case-insensitive, so the searches below run on a lower-case copy.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = headEnd + 4;
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!fill()) return -1;
      }
      // The size is hexadecimal and strtoul stops at the CR. For "1a" the data is 26 bytes, so
      // need lies 30 past eol: the CRLF after the size, the data and the CRLF after it. The last
      // chunk, "0", takes the closing blank line with it in the same way.
      size_t size = std::strtoul(buf.c_str() + pos, nullptr, 16);
      size_t need = eol + 2 + size + 2;
      while (buf.size() < need) {
        if (!fill()) return -1;
      }
      pos = need;
      if (size == 0) break;
    }
  } else {
    // Without this header the body counts as empty; 16 is the length of "content-length: ".
    size_t cl = head.find("content-length: ");
    size_t len = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    while (buf.size() < pos + len) {
      if (!fill()) return -1;
    }
    pos += len;
  }
  // Drops this answer alone, so that the next call on the connection starts at a status line.
  buf.erase(0, pos);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: http_load HOST PORT TARGETS_FILE CLIENTS REQUESTS_PER_CLIENT\n");
    return 2;
  }
  const char* host = argv[1];
  int port = std::atoi(argv[2]);
  std::vector<std::string> targets;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) targets.push_back(line);
  }
  int clients = std::atoi(argv[4]);
  int perClient = std::atoi(argv[5]);
  // Sized before the threads start; each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> bad{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connectTo(host, port);
      std::string buf;
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < perClient; ++i) {
        // With 1000 targets client 1 starts at 7919 % 1000 = 919 and goes on to 920, so the
        // clients do not walk the file in step.
        const std::string& t = targets[(static_cast<size_t>(c) * 7919 + i) % targets.size()];
        std::string req = "GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        auto start = Clock::now();
        send(fd, req.data(), req.size(), 0);
        int status = readAnswer(fd, buf);
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status != 200) ++bad;
        // The failed request keeps its latency sample and counts as bad. Leftovers of the broken
        // answer must go, or they would be read as the head of the next one.
        if (status < 0) {
          close(fd);
          fd = connectTo(host, port);
          buf.clear();
        }
      }
      close(fd);
    });
  }
  while (ready < clients) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // With 1000 sorted samples p50 is the element at index 500; the min keeps the index in range as
  // p nears 1.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  double sum = 0;
  for (double x : all) sum += x;
  std::printf("count=%zu p50=%.3f p99=%.3f mean=%.3f rps=%.1f bad=%d\n", all.size(), pct(0.50), pct(0.99),
              sum / all.size(), all.size() / wall, bad.load());
  return 0;
}
