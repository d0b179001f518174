#include "app/app.h"

namespace lumadora::app {

int Main(int, char**) { return 1; }

}  // namespace lumadora::app
