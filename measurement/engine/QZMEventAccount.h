// The account of what the SDK has taken on: each event and each user
// property change is counted from the call that accepted it until its row
// is committed, or until its handling ends without one (a rule dropped it,
// an interceptor took it, a line said why). A normal exit closes the
// account: from then on nothing is accepted, no database commits, and the
// calls that would change what the SDK keeps are refused and counted. What
// the account still holds at the close is exactly what the process leaves
// unwritten.
//
// An entry travels with its call: the facade accepts it, hands it to the
// engine with the call that passes the work on, and the commit that writes
// the row settles it. Rows the engine makes on its own (a first open, a
// session start's companion) are accepted as they are written, as the
// SDK's own events.
//
// What waits is bounded: a call that would take the entries waiting past
// kMaxWaitingEntries, or their charge (an estimate of the memory an entry
// holds on its way, kept above what it holds) past kMaxWaitingBytes, is
// refused at once and counted, as the closed account refuses. Refusals come
// in spells: one begins with the first refusal and ends once what waits has
// fallen to half the bounds; each spell is summed up once.
//
// The other calls that hand work to the SDK's queues (settings, links,
// questions with a completion) take their places in the same bounds while
// their work waits: they are admitted as entries of their own kind, which
// are never written and so never among the unwritten.
//
// An entry let go while an exception unwinds its holder (memory ran out on
// the way) is refused for want of memory, counted as one refused for what
// waits, on whatever thread that happens.
//
// Kept in plain atomics and objects never destroyed: the account is read
// and written while the program's objects are destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

class QZMEventAccount {
 public:
  // What is counted. Events logged through the public event calls are the
  // app's; every other event (the SDK's reporters, components, internal
  // calls) is the SDK's own. Other calls are admitted while their work
  // waits, and never written.
  enum Kind : int { kAppEvent, kUserProperty, kSDKEvent, kOtherCall, kKinds };
  // A count for each kind.
  using Tally = std::array<std::int64_t, kKinds>;

  // The bounds of what waits to be written.
  static constexpr std::int64_t kMaxWaitingEntries = 20000;
  static constexpr std::int64_t kMaxWaitingBytes = std::int64_t{32} << 20;
  // What an entry without a charge of its own is charged.
  static constexpr std::int32_t kBaseCharge = 512;

  // An entry carried by a block as a plain value (see Entry::release).
  class Ticket {
   public:
    explicit operator bool() const { return kind_ >= 0; }

   private:
    friend class QZMEventAccount;
    signed char kind_ = -1;
    std::int32_t charge_ = 0;
  };

  // One accepted event or user property change on its way. It leaves the
  // count when destroyed, unless handed on first.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept
        : kind_(std::exchange(other.kind_, -1)), charge_(std::exchange(other.charge_, 0)) {}
    Entry& operator=(Entry&& other) noexcept {
      if (this != &other) {
        end();
        kind_ = std::exchange(other.kind_, -1);
        charge_ = std::exchange(other.charge_, 0);
      }
      return *this;
    }
    ~Entry() {
      if (kind_ < 0) return;
      // Dropped by an exception on its way: refused, not lost uncounted.
      if (std::uncaught_exceptions() > 0) {
        refuseWantingMemory();
      } else {
        end();
      }
    }
    explicit operator bool() const { return kind_ >= 0; }
    Kind kind() const { return static_cast<Kind>(kind_); }
    // Its road ended without a row: it leaves the count, unless the account
    // has closed, which counted it as unwritten.
    void end();
    // Its road ended for want of memory: it leaves the count and is counted
    // as refused for what waits (taken back from those accepted), unless
    // the account has closed, which counted it as unwritten.
    void refuseWantingMemory();
    // Its row could not be written (no database to write it to): it stays
    // counted, and the exit's line tells it among the unwritten, but it no
    // longer waits.
    void keepUnwritten();
    // For a block that carries the entry as a plain value: the count stays
    // until adopt() takes it back. A block dropped unrun leaves it counted,
    // which is what a change never written is.
    Ticket release() {
      Ticket ticket;
      ticket.kind_ = std::exchange(kind_, -1);
      ticket.charge_ = std::exchange(charge_, 0);
      return ticket;
    }
    static Entry adopt(Ticket ticket) {
      Entry entry;
      entry.kind_ = ticket.kind_;
      entry.charge_ = ticket.charge_;
      return entry;
    }

   private:
    friend class QZMEventAccount;
    // Leaves the count now: its row is on disk.
    void settle();
    signed char kind_ = -1;
    std::int32_t charge_ = 0;
  };

  // A new entry of the kind, or an empty one once the account is closed or
  // what waits is at its bounds: the call is then refused and counted. The
  // charge is what the call's data holds on its way, kept above the memory
  // it takes.
  static Entry accept(Kind kind = kSDKEvent, std::int64_t charge = kBaseCharge);

  // Whether a call of another kind that hands nothing over may go on; once
  // the account is closed it is refused and counted. Counted among the
  // accepted other calls when it goes on.
  static bool admitCall();

  // Calls accepted or refused on this thread so far, by kind: a call that
  // fails for want of memory counts its own refusal only when neither came
  // first (an entry counts itself as it is let go; a refusal is counted).
  static std::int64_t decidedOnThisThread(Kind kind);

  // An entry released into a ticket for a block being handed over: when the
  // hand-over throws before done() (no block holds the ticket), the entry is
  // refused for want of memory instead of staying counted for ever.
  class HandOver {
   public:
    explicit HandOver(Entry entry) : ticket_(entry.release()) {}
    explicit HandOver(Ticket ticket) : ticket_(ticket) {}
    ~HandOver() {
      if (!done_) (void)Entry::adopt(ticket_);
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    Ticket ticket() const { return ticket_; }
    explicit operator bool() const { return static_cast<bool>(ticket_); }
    // The block that holds the ticket is in line.
    void done() { done_ = true; }

   private:
    const Ticket ticket_;
    bool done_ = false;
  };

  // While in scope, the entry is the one handled on this thread: the engine
  // takes it from here (takeHandled), and a Write in the scope settles it.
  // What is left ends with the scope. Scopes nest.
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
  // The event entry of the innermost Handling on this thread; empty when
  // none, or when that entry is a user property's.
  static Entry takeHandled();
  // The same for a user property's entry.
  static Entry takeHandledUserProperty();

  // Held around the write of one row: refused once the account is closed.
  // Its entry (the handled one, or for an event row the engine made one
  // accepted now) goes with the first database commit this thread makes in
  // its scope, so the scope holds the row's commit alone: it leaves the
  // count once that commit is on disk. A commit the closed account refuses
  // is rolled back, and the entry stays counted; one that fails leaves it to
  // the write's end.
  enum class Row { kEvent, kUserProperty };
  class Write {
   public:
    explicit Write(Row row = Row::kEvent);
    // For a row written again with the entry it was accepted with.
    explicit Write(Entry entry);
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    explicit operator bool() const { return open_; }
    // The entry, for a row written into a batch that commits later: the
    // batch's commit settles it (see Commit).
    Entry take() { return std::move(entry_); }

   private:
    friend class QZMEventAccount;
    Write* const outer_;
    bool open_ = false;
    // Its entry goes with the commit under way, and with no later one.
    bool committing_ = false;
    bool spent_ = false;
    Entry entry_;
  };

  // The entries of rows written into a batch of transactions that has not
  // committed yet. While a Commit is in scope on a thread, the next commit
  // there is the batch's: it settles these entries and no Write's. A commit
  // the closed account refuses leaves them counted, as unwritten.
  class Commit {
   public:
    explicit Commit(std::vector<Entry>& entries);
    ~Commit();
    Commit(const Commit&) = delete;
    Commit& operator=(const Commit&) = delete;

   private:
    friend class QZMEventAccount;
    std::vector<Entry>& entries_;
    Commit* const outer_;
    bool committing_ = false;
  };

  // Closes the account and answers what it leaves unwritten, by kind. Waits
  // for the few instructions of a change that began before, and for a
  // commit under way to be written (it holds the file by then, and waits
  // for no other connection).
  static Tally close();
  static bool isClosed();
  // Entries that have not yet left the count.
  static Tally unwritten();
  // Entries accepted so far.
  static Tally accepted();
  // Calls refused since the last time they were taken, and then zero.
  static Tally takeRefused();
  // A call that could not be taken on for want of memory: counted as one
  // refused for what waits.
  static void refuseWantingMemory(Kind kind);
  // Entries waiting, and their charge.
  static std::int64_t waitingEntries();
  static std::int64_t waitingBytes();
  // Calls refused for what waited (in all, and for the spell under way).
  static Tally refusedWhileFull();
  // A spell of refusals for what waited just began (once per spell).
  static bool takeSpellBegun();
  // The count of the spell that has ended, or of the one under way when
  // `evenUnderWay`; each refusal is taken once, and then zero.
  static std::optional<Tally> takeSpellSummary(bool evenUnderWay = false);
  // A summary taken whose line could not be written (no memory for it):
  // its refusals go into the next one.
  static void giveBackSpellSummary(const Tally& summary);

  // Tests close the account in a process that goes on.
  static void reopenForTests();
  // Tests lower the bounds; zero restores them.
  static void setBoundsForTests(std::int64_t entries, std::int64_t bytes);
  // Runs inside an accepting call, after it found the account open and
  // before it counts the entry.
  static void setInsideChangeForTests(void (*inside)());
  // Runs inside a commit the account let go on, before SQLite writes it.
  static void setInsideCommitForTests(void (*inside)());

 private:
  // QZMSqliteStore's commit gate: asked before every database commit, told
  // when it is over, and asked before every wait for another connection.
  static bool mayCommit();
  static void commitEnded(bool durable);
  static bool mayWait();
  static void installCommitGate();
  // accept for a row being written now, which waits for nothing: no bound
  // refuses it.
  static Entry acceptWritten(Kind kind);
  static Entry admit(Kind kind, std::int64_t charge, bool bounded);
};
