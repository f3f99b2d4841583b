/*
 * Runs the monitor and returns its result as exit status.
 */
#include "resource-monitor/monitor.h"

int main() { return tovanik::monitor::monitor_main(); }
