#include "service_host.h"

int main(int argc, char** argv) { return tarnel::RunServiceHost(argc, argv); }
