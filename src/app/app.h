#pragma once

namespace lumadora::app {

// The program's entry point: decides the run shape and runs it. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace lumadora::app
