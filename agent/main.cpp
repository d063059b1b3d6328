#include "agent/server.h"

int main(int argc, char** argv) {
  return qv::agent::WebServerStart(argc, argv);
}
