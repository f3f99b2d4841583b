// The frame of every quarn-mcp process: parse the command line, build the run time in the mode's flavour,
// run async_main to completion, shut the run time down within 1 s and turn the outcome into the status.
//
// Contract: returns 0 on success, 1 when the run time cannot be built or async_main fails (after writing
// "Error: <text>" to standard error, after the shutdown), 101 when a panic escapes async_main. Usage
// errors, --help and --version end the process inside the parse (statuses 2, 0, 0). The caller ends the
// process with _exit(status) after flushing, because abandoned blocking threads may still run.
#pragma once

namespace quarn_mcp {

int run_main(int argc, char** argv);

// Process set-up before run_main: standard descriptors 0-2 that are closed are opened on /dev/null,
// SIGPIPE is ignored, and the calling thread is named "main".
void set_up_process();

}  // namespace quarn_mcp
