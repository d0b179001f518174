/*
 * Hands the process arguments to the application's Main and returns its result.
 */
#include "app/app.h"

int main(int argc, char** argv) { return lumadora::app::Main(argc, argv); }
