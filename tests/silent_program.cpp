// A program that takes any arguments and then only waits: the stand-in for
// a new program file that starts but never reports back to the updater.
#include <chrono>
#include <thread>

int main() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
