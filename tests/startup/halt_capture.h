// Test support: while a HaltCapture lives, every text handed to the
// character output is recorded and a halt, which on the target loops
// forever, throws HaltCaught instead.
#pragma once

#include <string>
#include <vector>

#include "startup/host_hooks.h"

struct HaltCaught {};

class HaltCapture {
 public:
  HaltCapture() {
    writes().clear();
    host_hooks::set(record, halt);
  }
  ~HaltCapture() { host_hooks::set(nullptr, nullptr); }
  HaltCapture(const HaltCapture&) = delete;
  HaltCapture& operator=(const HaltCapture&) = delete;

  // The texts in the order they were written.
  static std::vector<std::string>& writes() {
    static std::vector<std::string> texts;
    return texts;
  }
  static std::string joined() {
    std::string all;
    for (const std::string& t : writes()) all += t;
    return all;
  }

 private:
  static void record(const char* text) { writes().emplace_back(text); }
  [[noreturn]] static void halt() { throw HaltCaught{}; }
};
