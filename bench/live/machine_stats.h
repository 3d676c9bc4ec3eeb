// Readings of this machine from /proc: CPU time of the load tool, of the
// server process and of the whole machine, and the server's memory, so each
// result says who used the cores while it was measured. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace quivane::bench {

struct ProcessReading {
  bool ok = false;
  double cpuSeconds = 0;  // user + system
  long rssKb = 0;
  long peakRssKb = 0;
  long threads = 0;
};

// The process `pid` (none when pid <= 0 or it is gone).
ProcessReading ReadProcess(int pid);

// A moment's readings for CPU shares over an interval.
struct CpuSnapshot {
  uint64_t wallNs = 0;
  double selfSeconds = 0;  // this process
  ProcessReading server;
  uint64_t machineTotal = 0;  // /proc/stat ticks, all cores
  uint64_t machineIdle = 0;
  static CpuSnapshot Take(int serverPid);
};

// CPU use between two snapshots, in % of one core (machine idle in % of the
// machine). `otherPct` is what neither this tool nor the server used: a
// busy neighbour shows up there.
struct CpuShares {
  double clientPct = 0;
  double serverPct = -1;
  double machineIdlePct = -1;
  double otherPct = -1;
};
CpuShares SharesBetween(const CpuSnapshot& from, const CpuSnapshot& to);

uint64_t NowNs();

}  // namespace quivane::bench
