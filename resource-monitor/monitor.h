// The monitor's main loop: hello first, then commands from the reader thread and periodic samples,
// until shutdown, the end of input or a failed write.
//
// A due sample is taken before the next queued command is handled; the period is the interval plus
// the time a sample takes (no catch-up). While nothing is scheduled the loop sleeps in the queue
// receive, waking once a minute.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/proc/process_reader.h"
#include "resource-monitor/clock.h"
#include "resource-monitor/output_objects.h"
#include "resource-monitor/process_table.h"

namespace tovanik::monitor {

struct MonitorEnvironment {
  int input_fd = 0;
  int output_fd = 1;
  const platform::proc::ProcessReader* reader = nullptr;
  Clock* clock = nullptr;
  HelloInfo hello;
  // The kernel-table form of processTable; empty when the table cannot be read.
  std::function<std::vector<ProcessIdentityRow>()> identity_rows = read_identity_rows;
};

// Success on shutdown or end of input; the error of the first failed write otherwise.
WriteResult run_monitor(const MonitorEnvironment& env);

// The program: runs the loop on standard input and output; returns the exit status (an output
// failure is reported on standard error as "Error: ..." with status 1).
int monitor_main();

}  // namespace tovanik::monitor
