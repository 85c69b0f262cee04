#pragma once
// The interpreter lock around a running operation. The bridge gives the lock
// up while an operation runs (ReleasedInterpreter), so other Python threads
// run while it waits on the network; the few places inside an operation that
// touch Python (status callbacks, the bytes objects downloads land in, the
// signal check) take it back for a moment (InterpreterLock).

#include "ref.hpp"

namespace kinovel::py {

// True once the interpreter is shutting down: a thread without the lock may
// then not take it again.
bool interpreter_finalizing() noexcept;

// Gives up the interpreter lock for a scope on the calling thread, which must
// hold it. Scopes nest (a status callback may run another object's method).
class ReleasedInterpreter {
 public:
  ReleasedInterpreter() noexcept;
  ReleasedInterpreter(const ReleasedInterpreter&) = delete;
  ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;
  ~ReleasedInterpreter() { take_back(); }

  // Takes the lock back (once). During interpreter shutdown a thread that
  // takes it is ended by the interpreter, unwinding through frames that must
  // not be unwound; such a thread (a daemon thread the process is about to
  // drop) waits here for the process to end instead.
  void take_back() noexcept;

 private:
  friend class InterpreterLock;
  PyThreadState* saved_;
  ReleasedInterpreter* outer_;
};

// Holds the interpreter lock for a scope, from any thread: taken back from a
// ReleasedInterpreter of this thread, kept if already held, or attached with
// PyGILState_Ensure. Not held (check held()) when the interpreter is gone or
// shutting down; the caller then leaves Python alone.
class InterpreterLock {
 public:
  InterpreterLock() noexcept;
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  ~InterpreterLock();
  bool held() const noexcept { return held_; }

 private:
  ReleasedInterpreter* resumed_ = nullptr;
  PyGILState_STATE state_{};
  bool held_ = false;
  bool ensured_ = false;
};

}  // namespace kinovel::py
