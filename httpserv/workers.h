// The threads that requests run on, from a complete head to the end of the
// answer (an HTTP/1.1 worker may go on with the next request of its
// connection).
//
// Threads: Run is called from the reactor's threads; each task runs on a
// thread of the pool. Ownership: the pool owns its
// threads; the server destroys it before anything its tasks use, and the
// destructor joins every one of them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace httpserv::internal {

// Threads for requests. Run never queues a task behind a running one: it hands
// the task to an idle thread or starts a new one (and throws when it cannot).
// Idle threads linger for reuse, which keeps thread creation off the path of
// every request: a few for a long while, the spares of a burst briefly. A
// thread that exits hands itself to the reaper, a thread of the pool's own
// (started with the first), which joins it at once.
class Workers {
 public:
  Workers() = default;
  ~Workers();  // waits for every running task
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Run(std::function<void()> task);

 private:
  void Loop(std::function<void()> task);
  void Reap();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // handed to idle threads
  size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // exited threads, for the reaper
  std::condition_variable reap_cv_;    // the reaper waits here
  std::thread reaper_;
};

}  // namespace httpserv::internal
