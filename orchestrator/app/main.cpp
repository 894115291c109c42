#include "orchestrator/app/start.h"

int main(int argc, char** argv) {
  return hx::orchestrator::app::Main(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
