// The download benchmark's front: a TCP relay on 127.0.0.1 in front of the benchmark's web server that shapes
// each connection with SO_MAX_PACING_RATE, refuses connections beyond a cap with a canned 503, and counts the
// bytes it relayed towards the clients. It writes its counters to the stats file every 50 ms.
//
//   dle_front --listen PORT --target PORT --stats FILE [--rate BYTES_PER_S] [--slow-every K --slow-rate BYTES_PER_S]
//             [--cap CONNECTIONS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Options {
  int listenPort = 0;
  int targetPort = 0;
  std::string stats;
  unsigned long rate = 0;  // 0: unshaped
  int slowEvery = 0;
  unsigned long slowRate = 0;
  int cap = 0;  // 0: no cap
};

std::atomic<unsigned long long> relayed{0};
std::atomic<unsigned long long> refused{0};
std::atomic<unsigned long long> connections{0};
std::atomic<int> open{0};

constexpr char kRefusal[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void Pump(int from, int to, bool count) {
  static thread_local char buffer[1 << 18];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof(buffer));
    if (got <= 0) break;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t put = write(to, buffer + sent, static_cast<size_t>(got - sent));
      if (put <= 0) {
        shutdown(from, SHUT_RDWR);
        return;
      }
      sent += put;
      if (count) relayed.fetch_add(static_cast<unsigned long long>(put));
    }
  }
  shutdown(to, SHUT_WR);
}

void Serve(int client, unsigned long rate, const Options& options) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(options.targetPort));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    if (server >= 0) close(server);
    close(client);
    open.fetch_sub(1);
    return;
  }
  const int one = 1;
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (rate > 0) setsockopt(client, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof(rate));
  std::thread upstream(Pump, client, server, false);
  Pump(server, client, true);
  upstream.join();
  close(server);
  close(client);
  open.fetch_sub(1);
}

void WriteStats(const std::string& path) {
  for (;;) {
    const std::string temporary = path + ".tmp";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
      std::fprintf(file, "bytes %llu\nrefused %llu\nconnections %llu\n", relayed.load(), refused.load(),
                   connections.load());
      std::fclose(file);
      std::rename(temporary.c_str(), path.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--listen") options.listenPort = std::atoi(value);
    else if (name == "--target") options.targetPort = std::atoi(value);
    else if (name == "--stats") options.stats = value;
    else if (name == "--rate") options.rate = std::strtoul(value, nullptr, 10);
    else if (name == "--slow-every") options.slowEvery = std::atoi(value);
    else if (name == "--slow-rate") options.slowRate = std::strtoul(value, nullptr, 10);
    else if (name == "--cap") options.cap = std::atoi(value);
  }
  if (options.listenPort <= 0 || options.targetPort <= 0 || options.stats.empty()) {
    std::fprintf(stderr, "usage: dle_front --listen PORT --target PORT --stats FILE [options]\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.listenPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 256) != 0) {
    std::perror("dle_front");
    return 1;
  }
  std::thread(WriteStats, options.stats).detach();
  for (unsigned long long ordinal = 1;; ++ordinal) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    connections.fetch_add(1);
    if (options.cap > 0 && open.load() >= options.cap) {
      // Read the request first, so the client sees the answer rather than a reset.
      char request[4096];
      const ssize_t ignored = read(client, request, sizeof(request));
      (void)ignored;
      const ssize_t sent = write(client, kRefusal, sizeof(kRefusal) - 1);
      (void)sent;
      refused.fetch_add(1);
      close(client);
      continue;
    }
    open.fetch_add(1);
    const bool slow = options.slowEvery > 0 && ordinal % static_cast<unsigned long long>(options.slowEvery) == 0;
    std::thread(Serve, client, slow ? options.slowRate : options.rate, options).detach();
  }
}
