// /proc readings: field 14 and 15 of /proc/PID/stat (user and system ticks),
// VmRSS, VmHWM and Threads of /proc/PID/status, the first line of /proc/stat.
#include "machine_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quivane::bench {

// Turns kernel counters into CPU shares over an interval. A caller takes one CpuSnapshot before
// the measured work and one after it; SharesBetween subtracts the earlier from the later, so
// whatever the counters started at cancels out. Failures travel as default values instead of
// errors: a server reading whose ok stayed false leaves serverPct at -1. The functions share no
// state of their own.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ok is set as the last step: a process that ends between the two opens comes back with cpuSeconds
// filled in but ok false, and SharesBetween ignores it.
ProcessReading ReadProcess(int pid) {
  ProcessReading reading;
  if (pid <= 0) return reading;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* file = std::fopen(path, "r");
  if (!file) return reading;
  char line[4096];
  size_t n = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  line[n] = '\0';
  // The command name may hold blanks; fields are counted after its ")".
  char* rest = std::strrchr(line, ')');
  if (!rest) return reading;
  unsigned long long user = 0, system = 0;
  // The first token after the ")" is field 3, and the count is raised before it is compared, so it
  // starts at 2.
  int field = 2;
  for (char *save = nullptr, *token = strtok_r(rest + 1, " ", &save); token;
       token = strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 14) user = std::strtoull(token, nullptr, 10);
    if (field == 15) {
      system = std::strtoull(token, nullptr, 10);
      break;
    }
  }
  // At 100 ticks per second, 250 user and 50 system ticks make 3.0 seconds.
  reading.cpuSeconds =
      static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  file = std::fopen(path, "r");
  if (!file) return reading;
  while (std::fgets(line, sizeof line, file)) {
    if (!std::strncmp(line, "VmRSS:", 6)) reading.rssKb = std::atol(line + 6);
    if (!std::strncmp(line, "VmHWM:", 6)) reading.peakRssKb = std::atol(line + 6);
    if (!std::strncmp(line, "Threads:", 8)) reading.threads = std::atol(line + 8);
  }
  std::fclose(file);
  reading.ok = true;
  return reading;
}

CpuSnapshot CpuSnapshot::Take(int serverPid) {
  CpuSnapshot snapshot;
  snapshot.wallNs = NowNs();
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  snapshot.selfSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  snapshot.server = ReadProcess(serverPid);
  if (FILE* file = std::fopen("/proc/stat", "r")) {
    unsigned long long v[8] = {0};
    if (std::fscanf(file, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7]) == 8) {
      for (unsigned long long x : v) snapshot.machineTotal += x;
      snapshot.machineIdle = v[3] + v[4];  // idle + iowait
    }
    std::fclose(file);
  }
  return snapshot;
}

CpuShares SharesBetween(const CpuSnapshot& from, const CpuSnapshot& to) {
  CpuShares shares;
  double wall = static_cast<double>(to.wallNs - from.wallNs) / 1e9;
  if (wall <= 0) return shares;
  shares.clientPct = 100.0 * (to.selfSeconds - from.selfSeconds) / wall;
  if (from.server.ok && to.server.ok) {
    shares.serverPct = 100.0 * (to.server.cpuSeconds - from.server.cpuSeconds) / wall;
  }
  if (to.machineTotal > from.machineTotal) {
    double total = static_cast<double>(to.machineTotal - from.machineTotal);
    double cores = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    shares.machineIdlePct = 100.0 * static_cast<double>(to.machineIdle - from.machineIdle) / total;
    // Idle is a share of the machine, the rest are % of one core, hence the factor: 8 cores at 75
    // % idle are 200 % busy, and with client 90 and server 80 the others used 30.
    double busyPct = cores * (100.0 - shares.machineIdlePct);
    shares.otherPct = busyPct - shares.clientPct - (shares.serverPct > 0 ? shares.serverPct : 0);
  }
  return shares;
}

}  // namespace quivane::bench
