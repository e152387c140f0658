// The client side of a transaction's statements at its cheapest: N threads,
// one libpq connection each, running the statements of a script (one per
// line, prepared once per connection) in a loop for a number of seconds.
// Prints transactions per second and this process's CPU µs per
// transaction, the floor of what a server running the same statements
// spends on its database side. Connection from the PG* environment.
//
//   bench_pq_client <script.sql> <clients> <seconds>

#include <libpq-fe.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_pq_client <script.sql> <clients> <seconds>\n");
    return 2;
  }
  std::vector<std::string> statements;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == ';' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) statements.push_back(line);
    }
  }
  if (statements.empty()) {
    std::fprintf(stderr, "bench_pq_client: no statements in %s\n", argv[1]);
    return 1;
  }
  const int clients = std::max(1, std::atoi(argv[2]));
  const auto duration = std::chrono::seconds(std::max(1, std::atoi(argv[3])));

  std::vector<PGconn*> conns;
  for (int i = 0; i < clients; ++i) {
    PGconn* c = PQconnectdb("");
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "bench_pq_client: %s", PQerrorMessage(c));
      return 1;
    }
    for (size_t s = 0; s < statements.size(); ++s) {
      PGresult* r = PQprepare(c, ("s" + std::to_string(s)).c_str(), statements[s].c_str(), 0,
                              nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "bench_pq_client: prepare: %s", PQerrorMessage(c));
        return 1;
      }
      PQclear(r);
    }
    conns.push_back(c);
  }

  std::atomic<bool> failed{false};
  std::vector<long> done(size_t(clients), 0);
  const double cpu0 = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      PGconn* c = conns[size_t(i)];
      long n = 0;
      while (std::chrono::steady_clock::now() < until && !failed) {
        for (size_t s = 0; s < statements.size(); ++s) {
          PGresult* r = PQexecPrepared(c, ("s" + std::to_string(s)).c_str(), 0, nullptr, nullptr,
                                       nullptr, 0);
          const auto st = PQresultStatus(r);
          if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "bench_pq_client: %s", PQerrorMessage(c));
            failed = true;
          }
          PQclear(r);
        }
        ++n;
      }
      done[size_t(i)] = n;
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;
  for (PGconn* c : conns) PQfinish(c);
  if (failed) return 1;
  long total = 0;
  for (long n : done) total += n;
  std::printf("%.0f %.1f\n", double(total) / secs, 1e6 * cpu / double(std::max(1L, total)));
  return 0;
}
