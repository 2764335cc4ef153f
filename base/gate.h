// Admission of units of work that something torn down later still uses.
//
// A unit Enters before it starts and Leaves when it is done; once the gate
// is Closed no new unit is admitted, and Wait blocks until every admitted
// unit has left. The server uses one for tool calls, so that a shut-down
// refuses new calls and keeps the audit trail open until the calls already
// running have written their records.
#pragma once

#include <condition_variable>
#include <mutex>

namespace base {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Admits one unit unless the gate is closed; each true answer is paired
  // with one Leave.
  bool Enter();
  void Leave();
  // Refuses every later Enter. Closing again does nothing.
  void Close();
  // Blocks until no admitted unit is inside (at once when none is). Call it
  // after Close, or new units may keep it waiting.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int inside_ = 0;       // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace base
