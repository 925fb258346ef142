// The entry point of the main program Zorvane; everything else is ZorvaneMain.
#include "shell/main/app_main.h"

int main(int argc, char** argv) { return zr::ZorvaneMain(argc, argv); }
