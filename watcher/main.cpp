/*
 * Hands control to the watcher program and returns its exit status.
 */
#include "watcher/main_loop.h"

int main() { return tovanik::watcher::run(); }
