// The account of the events the SDK has taken on. Each is counted from the
// call that accepted it until its row is written, or until its handling
// ends without one (a rule dropped it, an interceptor took it, a line said
// why). A normal exit closes the account: from then on no event is accepted
// and no row is written, so the events it still counts are exactly those
// the process leaves unwritten.
//
// An event travels with its entry: the facade accepts it, hands it to the
// engine with the call that passes the event on, and the engine's write of
// the event's row settles it. Rows the engine makes on its own (a first
// open, a session start's companion) are accepted as they are written.
//
// Kept in plain atomics and objects never destroyed: the account is read
// and written while the program's objects are destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

class QZMEventAccount {
 public:
  // One accepted event on its way. It leaves the count when destroyed,
  // unless handed on first.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Entry& operator=(Entry&& other) noexcept {
      if (this != &other) {
        end();
        held_ = std::exchange(other.held_, false);
      }
      return *this;
    }
    ~Entry() { end(); }
    explicit operator bool() const { return held_; }
    // The event's road ended: it leaves the count.
    void end();
    // For a block that carries the entry as a plain flag: the count stays
    // until adopt() takes it back. A block dropped unrun leaves it counted,
    // which is what an event never written is.
    bool release() { return std::exchange(held_, false); }
    static Entry adopt(bool held) {
      Entry entry;
      entry.held_ = held;
      return entry;
    }

   private:
    friend class QZMEventAccount;
    bool held_ = false;
  };

  // A new entry, or an empty one once the account is closed.
  static Entry accept();

  // While in scope, the entry is the event handled on this thread: the
  // engine takes it from here (takeHandled), and the first row written in
  // the scope settles it. What is left ends with the scope. Scopes nest.
  class Handling {
   public:
    explicit Handling(Entry entry);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    friend class QZMEventAccount;
    Entry entry_;
    Handling* const outer_;
  };
  // The entry of the innermost Handling on this thread; empty when none.
  static Entry takeHandled();

  // Held around the write of one raw event row, from before its transaction
  // until it is over. Refused once the account is closed: nothing is written
  // from then on. When it ends, the row's entry (the handled event's, or one
  // accepted for a row the engine made) has left the count.
  class Write {
   public:
    Write();
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    explicit operator bool() const { return open_; }

   private:
    const bool nested_;
    bool open_ = false;
    Entry entry_;
  };

  // Closes the account and answers how many events it leaves unwritten. A
  // write under way is waited for until the deadline; one still under way
  // then is counted as unwritten.
  static std::int64_t close(std::chrono::steady_clock::time_point deadline);
  static bool isClosed();
  // Entries that have not yet left the count.
  static std::int64_t unwritten();
  // Entries accepted so far, modulo 2^31.
  static std::int64_t accepted();
  // Tests close the account in a process that goes on.
  static void reopenForTests();
};
