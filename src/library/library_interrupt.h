// How another thread ends what a picture library is doing, for a run that must stop now:
// the statement under way ends at once, and so does every wait of the library (another
// program's lock, a server's answer), with a LibraryError.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace marlowen {

// How often a wait of the library looks whether it was interrupted: what an interrupt may
// take to end it; a look costs next to nothing.
inline constexpr std::chrono::milliseconds LIBRARY_INTERRUPT_POLL{20};
// What every call of an interrupted library fails with.
inline constexpr const char* LIBRARY_INTERRUPTED_TEXT = "图库操作已中止";

// What a run's library calls wait on is ended by interrupt(): each connection made with
// this object registers how its statement under way is ended (sqlite3_interrupt, a
// PostgreSQL cancel request), and each wait of the library looks at interrupted() at least
// every LIBRARY_INTERRUPT_POLL. One-way: once interrupted, every later call of a library
// made with it fails with LibraryError(LIBRARY_INTERRUPTED_TEXT).
//
// Ownership: shared by the owner of the libraries and their connections.
// Thread: every member may be called from any thread.
class LibraryInterrupt {
 public:
  // Ends how a statement under way ends; must not wait and never fails.
  using Canceller = std::function<void()>;

  // While it lives, interrupt() calls its canceller; destroyed, it waits for a canceller
  // that is being called, so that the connection may be closed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(LibraryInterrupt* owner, int64_t id) : owner_(owner), id_(id) {}
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    void reset() noexcept;
    LibraryInterrupt* owner_ = nullptr;
    int64_t id_ = 0;
  };

  LibraryInterrupt() = default;
  LibraryInterrupt(const LibraryInterrupt&) = delete;
  LibraryInterrupt& operator=(const LibraryInterrupt&) = delete;

  // Marks the libraries interrupted and calls every registered canceller. Never waits
  // beyond the cancellers; never fails.
  void interrupt();
  bool interrupted() const { return interrupted_.load(); }
  // Throws LibraryError(LIBRARY_INTERRUPTED_TEXT) once interrupted.
  void check() const;
  // Registers `canceller` for as long as the registration lives. The caller must keep this
  // object alive meanwhile.
  Registration on_interrupt(Canceller canceller);

 private:
  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;  // guards cancellers_ and next_id_
  std::map<int64_t, Canceller> cancellers_;
  int64_t next_id_ = 1;
};

}  // namespace marlowen
