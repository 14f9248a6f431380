// The download benchmark's front: a TCP relay on 127.0.0.1 in front of the benchmark's web server. It shapes each
// accepted connection with SO_MAX_PACING_RATE (optionally a slower rate for every k-th one), answers connections
// beyond a cap with a canned 503 carrying Retry-After, and counts what it did. The counters go to the stats file
// every 10 ms and at once on SIGUSR1 (also printed on standard output then); SIGUSR2 starts the peaks (connections
// open at once, the sum of their pacing rates) again from what is open now, so a driver can take them per run;
// SIGTERM writes the counters a last time and stops the relay.
//
//   dle_front --listen PORT --target PORT [--stats FILE] [--rate BYTES_PER_S] [--slow-every K --slow-rate BYTES_PER_S]
//             [--cap CONNECTIONS] [--retry-after SECONDS] [--send-buffer BYTES]
//
// --listen 0 takes a free port; the first line on standard output is then "port N". Bytes count once the kernel
// takes them; the clients' send buffers are kept small (256 KiB unless --send-buffer says otherwise, 0: the
// kernel's own sizing) so that little is counted that has not yet left, e.g. when a client is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Options {
  int listenPort = -1;
  int targetPort = 0;
  std::string stats;
  unsigned long rate = 0;  // bytes per second; 0: unshaped
  int slowEvery = 0;       // every k-th relayed connection gets slowRate
  unsigned long slowRate = 0;
  int cap = 0;  // connections relayed at once; 0: no cap
  int retryAfter = 1;
  int sendBuffer = 256 * 1024;
};

// Counters since the front started; the driver takes differences per run.
struct Counters {
  std::atomic<unsigned long long> bytes{0};        // relayed towards the clients
  std::atomic<unsigned long long> connections{0};  // accepted
  std::atomic<unsigned long long> relayed{0};      // accepted and relayed
  std::atomic<unsigned long long> refused{0};      // answered with the canned 503
  std::mutex openLock;                             // guards the three below
  int open = 0;
  int peakOpen = 0;
  unsigned long long openCaps = 0;  // sum of the pacing rates of the open relayed connections
  unsigned long long peakCaps = 0;
};

Counters counters;
std::mutex statsLock;

void WriteStats(const std::string& path, bool toStdout) {
  std::lock_guard<std::mutex> serialised(statsLock);
  int open = 0;
  int peakOpen = 0;
  unsigned long long peakCaps = 0;
  {
    std::lock_guard<std::mutex> guard(counters.openLock);
    open = counters.open;
    peakOpen = counters.peakOpen;
    peakCaps = counters.peakCaps;
  }
  char text[512];
  const int length = std::snprintf(text, sizeof(text),
                                   "bytes %llu\nconnections %llu\nrelayed %llu\nrefused %llu\nopen %d\n"
                                   "peak_open %d\npeak_caps %llu\n",
                                   counters.bytes.load(), counters.connections.load(), counters.relayed.load(),
                                   counters.refused.load(), open, peakOpen, peakCaps);
  if (toStdout) {
    std::fwrite(text, 1, static_cast<size_t>(length), stdout);
    std::fflush(stdout);
  }
  if (path.empty()) return;
  const std::string temporary = path + ".tmp";
  if (FILE* file = std::fopen(temporary.c_str(), "w")) {
    std::fwrite(text, 1, static_cast<size_t>(length), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
  }
}

bool SendAll(int socket, const char* data, size_t size, bool count) {
  for (size_t sent = 0; sent < size;) {
    const ssize_t put = send(socket, data + sent, size - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
    if (count) counters.bytes.fetch_add(static_cast<unsigned long long>(put));
  }
  return true;
}

// Copies one direction until its end; a failed write ends both directions.
void Pump(int from, int to, bool towardsClient) {
  constexpr size_t kBuffer = 1 << 18;
  static thread_local char buffer[kBuffer];
  for (;;) {
    const ssize_t got = recv(from, buffer, kBuffer, 0);
    if (got <= 0) break;
    if (!SendAll(to, buffer, static_cast<size_t>(got), towardsClient)) {
      shutdown(from, SHUT_RDWR);
      return;
    }
  }
  shutdown(to, SHUT_WR);
}

void Release(unsigned long rate) {
  std::lock_guard<std::mutex> guard(counters.openLock);
  --counters.open;
  counters.openCaps -= rate;
}

void Relay(int client, unsigned long rate, int targetPort) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(targetPort));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    if (server >= 0) close(server);
    close(client);
    Release(rate);
    return;
  }
  const int one = 1;
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::thread upstream(Pump, client, server, false);
  Pump(server, client, true);
  upstream.join();
  close(server);
  close(client);
  Release(rate);
}

// Reads the request first (bounded by a timeout), so the client sees the answer rather than a reset.
void Refuse(int client, int retryAfter) {
  timeval timeout{1, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char request[8192];
  const ssize_t ignored = recv(client, request, sizeof(request), 0);
  (void)ignored;
  char answer[256];
  const int length = std::snprintf(answer, sizeof(answer),
                                   "HTTP/1.1 503 Service Unavailable\r\nRetry-After: %d\r\nContent-Length: 0\r\n"
                                   "Connection: close\r\n\r\n",
                                   retryAfter);
  SendAll(client, answer, static_cast<size_t>(length), false);
  counters.refused.fetch_add(1);
  shutdown(client, SHUT_WR);
  close(client);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--listen") options.listenPort = std::atoi(value);
    else if (name == "--target") options.targetPort = std::atoi(value);
    else if (name == "--stats") options.stats = value;
    else if (name == "--rate") options.rate = std::strtoul(value, nullptr, 10);
    else if (name == "--slow-every") options.slowEvery = std::atoi(value);
    else if (name == "--slow-rate") options.slowRate = std::strtoul(value, nullptr, 10);
    else if (name == "--cap") options.cap = std::atoi(value);
    else if (name == "--retry-after") options.retryAfter = std::atoi(value);
    else if (name == "--send-buffer") options.sendBuffer = std::atoi(value);
    else return false;
  }
  return options.listenPort >= 0 && options.targetPort > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: dle_front --listen PORT --target PORT [--stats FILE] [--rate B/S] "
                 "[--slow-every K --slow-rate B/S] [--cap N] [--retry-after S] [--send-buffer BYTES]\n");
    return 2;
  }
  // Signals are taken by one thread with sigwait; a client that vanishes must not kill the relay.
  signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGUSR1);
  sigaddset(&handled, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.listenPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addressSize = sizeof(address);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 512) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0) {
    std::perror("dle_front");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  WriteStats(options.stats, false);

  std::thread([&options, handled] {
    for (;;) {
      int signalNumber = 0;
      if (sigwait(&handled, &signalNumber) != 0) continue;
      if (signalNumber == SIGUSR1) {
        WriteStats(options.stats, true);
        continue;
      }
      if (signalNumber == SIGUSR2) {
        {
          std::lock_guard<std::mutex> guard(counters.openLock);
          counters.peakOpen = counters.open;
          counters.peakCaps = counters.openCaps;
        }
        WriteStats(options.stats, false);
        continue;
      }
      WriteStats(options.stats, false);
      std::_Exit(0);
    }
  }).detach();
  if (!options.stats.empty()) {
    std::thread([&options] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        WriteStats(options.stats, false);
      }
    }).detach();
  }

  for (unsigned long long ordinal = 0;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    counters.connections.fetch_add(1);
    bool refuse = false;
    unsigned long rate = 0;
    {
      std::lock_guard<std::mutex> guard(counters.openLock);
      if (options.cap > 0 && counters.open >= options.cap) {
        refuse = true;
      } else {
        ++ordinal;
        const bool slow = options.slowEvery > 0 && ordinal % static_cast<unsigned long long>(options.slowEvery) == 0;
        rate = slow ? options.slowRate : options.rate;
        ++counters.open;
        counters.peakOpen = std::max(counters.peakOpen, counters.open);
        counters.openCaps += rate;
        counters.peakCaps = std::max(counters.peakCaps, counters.openCaps);
      }
    }
    if (refuse) {
      std::thread(Refuse, client, options.retryAfter).detach();
      continue;
    }
    counters.relayed.fetch_add(1);
    if (rate > 0) setsockopt(client, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof(rate));
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (options.sendBuffer > 0) {
      setsockopt(client, SOL_SOCKET, SO_SNDBUF, &options.sendBuffer, sizeof(options.sendBuffer));
    }
    std::thread(Relay, client, rate, options.targetPort).detach();
  }
}
