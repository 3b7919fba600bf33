/*
 * Exercises the measurement layer's key-value stores on the fixture's fake clock: the plist-backed
 * persistent dictionary, the user-defaults suite wrapper, and the helpers that build file paths,
 * delete files and move a suite's file. A test drives a store, advances the clock, then settles
 * the store's serial queue, so any write the clock made due has run before the file is read back.
 * The platform's property-list reader reads the files back, apart from the store itself. Failures
 * the stores log reach the fixture's utilities, and storeCodes turns those lines into message
 * codes, so tests compare sequences of codes rather than message text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "measurement/foundation/QZMError.h"
#include "measurement/foundation/QZMFileLocations.h"
#include "measurement/foundation/QZMPersistentDictionary.h"
#include "measurement/foundation/QZMUserDefaults.h"
#include "measurement/foundation/testkit/FoundationTestKit.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

namespace stores_test {

namespace {

using foundation::Object;
using testkit::FoundationTest;
using testkit::settle;

// Helpers over FoundationTest's clock, utilities and home that every test below shares.
class Stores : public FoundationTest {
 protected:
  // The folder where dictionary files and application-support paths are expected; tests compare
  // store paths against it, so a change of that folder must be matched here.
  std::string measurementFolder() const {
    return foundation::Paths::applicationSupportDirectory() + "/Dralix/Measurement";
  }
  // Codes written straight to the OS log by the stores.
  std::vector<std::string> storeCodes() const {
    // Collects every line logged so far, not just the latest, so callers can compare whole
    // sequences or count how many were added.
    std::vector<std::string> codes;
    for (const auto& line : utilities->lines()) codes.push_back(line.messageCode);
    return codes;
  }
  // Turns any failed read, whether a missing file, a folder or unparsable text, into nullopt, so
  // tests compare the result directly with an expected optional dictionary.
  static std::optional<foundation::Dictionary> fileContents(const std::string& path) {
    auto read = foundation::readPropertyListDictionary(path);
    if (!read) return std::nullopt;
    return *read;
  }
};

// ---- persistent dictionary ----

TEST_F(Stores, DictionaryWritesItsFileOnceASecondAfterTheFirstChange) {
  // A bare name gains the .plist extension; the next test shows a name already ending in .plist
  // gets no second one.
  auto store = QZMPersistentDictionary::initWithFileName("settings");
  ASSERT_TRUE(store);
  const std::string path = store->filePath();
  EXPECT_EQ(path, measurementFolder() + "/settings.plist");

  store->setObject("a", "k1");
  // Settling before any time has passed shows that a change alone causes no immediate write.
  settle(store->serialQueue());
  EXPECT_FALSE(foundation::fileExists(path));
  // A second change at 0.5 s does not restart the delay: the file is still absent at 0.9 s, and at
  // 1.1 s the single write holds both keys.
  clock->advance(0.5);
  store->setObject(7, "k2");
  clock->advance(0.4);
  settle(store->serialQueue());
  EXPECT_FALSE(foundation::fileExists(path));
  // The values are in memory meanwhile.
  EXPECT_EQ(store->stringForKey("k1"), "a");

  // At 1.1 s the write timed from the first change at 0 s has fired.
  clock->advance(0.2);
  settle(store->serialQueue());
  EXPECT_EQ(fileContents(path), (foundation::Dictionary{{"k1", "a"}, {"k2", 7}}));

  // With the file gone, changes that change nothing must not bring it back.
  ASSERT_TRUE(foundation::removeItem(path));
  // Setting an equal value and removing an absent key change nothing, so not even five seconds
  // later is the file written again.
  store->setObject("a", "k1");
  store->removeObjectForKey("missing");
  clock->advance(5);
  settle(store->serialQueue());
  EXPECT_FALSE(foundation::fileExists(path));

  // A real removal schedules a write again; 1.1 s covers the one-second delay.
  store->removeObjectForKey("k1");
  clock->advance(1.1);
  settle(store->serialQueue());
  EXPECT_EQ(fileContents(path), (foundation::Dictionary{{"k2", 7}}));
}

TEST_F(Stores, DictionaryWritesAtOnceWhenReleasedWithAWritePendingAndReadsItBack) {
  auto store = QZMPersistentDictionary::initWithFileName("released.plist");
  const std::string path = store->filePath();
  EXPECT_EQ(path, measurementFolder() + "/released.plist");
  store->setObject(Object(foundation::Dictionary{{"nested", foundation::Array{1, "two"}}}), "k");
  // Dropping the last reference while a write is pending writes at once, with no clock advance or
  // settling.
  store.reset();
  EXPECT_TRUE(foundation::fileExists(path));

  // Opened without the extension it names the same file, and the nested array of mixed kinds
  // survives the round trip.
  auto reopened = QZMPersistentDictionary::initWithFileName("released");
  EXPECT_EQ(reopened->dictionaryForKey("k"), (foundation::Dictionary{{"nested", foundation::Array{1, "two"}}}));
}

TEST_F(Stores, DictionaryRefusesInvalidKeysAndValuesWithoutChangingAnything) {
  auto store = QZMPersistentDictionary::initWithFileName("refusing");
  store->setObject("kept", "k");
  // Each case is one refused call and the one code it must log.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* code;
  } cases[] = {
      {"read with an empty key", [&] { EXPECT_FALSE(store->objectForKey("")); }, "I-ACS043001"},
      {"write with an empty key", [&] { store->setObject("x", ""); }, "I-ACS043002"},
      {"key that is not UTF-8", [&] { store->setObject("x", "\xff"); }, "I-ACS043002"},
      {"null inside an array", [&] { store->setObject(Object(foundation::Array{Object()}), "k"); }, "I-ACS043003"},
      {"text that is not UTF-8", [&] { store->setObject("\xc3", "k"); }, "I-ACS043003"},
  };
  for (const auto& c : cases) {
    // Counting lines before each call checks that each refusal adds exactly one code, not merely
    // that the code appears somewhere.
    size_t before = utilities->lines().size();
    c.call();
    auto codes = storeCodes();
    ASSERT_EQ(codes.size(), before + 1) << c.name;
    EXPECT_EQ(codes.back(), c.code) << c.name;
  }
  // Refused writes to k left the earlier value both in memory and in the file written afterwards.
  EXPECT_EQ(store->stringForKey("k"), "kept");
  clock->advance(1.1);
  settle(store->serialQueue());
  EXPECT_EQ(fileContents(store->filePath()), (foundation::Dictionary{{"k", "kept"}}));
}

TEST_F(Stores, DictionaryKeepsAnUnreadableFileAsideAndStartsEmpty) {
  const std::string path = measurementFolder() + "/damaged.plist";
  // Truncated plist text: the file exists but cannot be parsed.
  ASSERT_TRUE(foundation::writeFileAtomically(path, std::string_view("<plist><dict><key>app_in")));
  auto store = QZMPersistentDictionary::initWithFileName("damaged");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->objectForKey("app_instance_id"));
  // The damaged bytes are kept unchanged under a .corrupt suffix beside the path.
  auto kept = foundation::readFile(path + ".corrupt");
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), "<plist><dict><key>app_in");
  // Opening logs exactly one code and nothing else.
  EXPECT_EQ(storeCodes(), std::vector<std::string>{"I-ACS043005"});

  store->setObject("fresh", "k");
  clock->advance(1.1);
  settle(store->serialQueue());
  // With a change to write, the store writes its own file at the original path.
  EXPECT_EQ(fileContents(path), (foundation::Dictionary{{"k", "fresh"}}));
  store.reset();

  // A second damaged file is kept beside the first, not over it.
  ASSERT_TRUE(foundation::writeFileAtomically(path, std::string_view("<plist><dict><key>second")));
  // A second damaged file finds .corrupt already taken and goes to .corrupt.2, leaving the first
  // copy byte for byte.
  ASSERT_TRUE(QZMPersistentDictionary::initWithFileName("damaged"));
  EXPECT_EQ(foundation::readFile(path + ".corrupt").value(), foundation::Data(kept->begin(), kept->end()));
  auto second = foundation::readFile(path + ".corrupt.2");
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second->begin(), second->end()), "<plist><dict><key>second");
}

TEST_F(Stores, DictionaryLeavesAFileItCannotReadAsItIsAndNeverWritesOverIt) {
  // A folder where the file should be cannot be read, like a file the
  // process may not open now; what it holds may still be sound.
  const std::string path = measurementFolder() + "/locked.plist";
  // Making a file inside gives a non-empty folder at the file's path, which can be neither parsed
  // nor replaced by a file.
  ASSERT_TRUE(foundation::createDirectory(path + "/inside"));
  auto store = QZMPersistentDictionary::initWithFileName("locked");
  ASSERT_TRUE(store);
  // The same code as for a damaged file is logged, but nothing is moved aside.
  EXPECT_EQ(storeCodes(), std::vector<std::string>{"I-ACS043005"});
  EXPECT_FALSE(foundation::fileExists(path + ".corrupt"));

  store->setObject("memory only", "k");
  clock->advance(1.1);
  settle(store->serialQueue());
  // The due write logs a second code instead of replacing the folder, and the value remains
  // readable from memory.
  EXPECT_EQ(storeCodes(), (std::vector<std::string>{"I-ACS043005", "I-ACS043000"}));
  EXPECT_TRUE(foundation::isDirectory(path + "/inside"));
  EXPECT_EQ(store->stringForKey("k"), "memory only");
}

TEST_F(Stores, DictionaryWithoutAFolderIsNotMade) {
  // A file where the folder should be.
  ASSERT_TRUE(foundation::writeFileAtomically(foundation::Paths::applicationSupportDirectory() + "/Dralix",
                                              std::string_view("x")));
  // A plain file where the measurement folder's parent should be means the folder cannot be made,
  // so no store is returned and one code is logged.
  EXPECT_EQ(QZMPersistentDictionary::initWithFileName("blocked"), nullptr);
  EXPECT_EQ(storeCodes(), std::vector<std::string>{"I-ACS043004"});
  // An empty file name also yields no store.
  EXPECT_EQ(QZMPersistentDictionary::initWithFileName(""), nullptr);
}

// A store without a file (made before the program had a data home) keeps
// its changes, a removal of a key it does not hold and a clearing among
// them, and writes nothing. Given its file, it holds what the file held
// with its changes laid over it, and writes that at once.
TEST_F(Stores, DictionaryWithoutAFileLaysItsChangesOverTheFileItGets) {
  // file is what lies on disk beforehand, nullopt for none; after is what both the file and the
  // store must hold once bound.
  struct Case {
    const char* name;
    std::optional<foundation::Dictionary> file;
    std::function<void(QZMPersistentDictionary&)> changes;
    foundation::Dictionary after;
  };
  const Case cases[] = {
      {"set-and-removed", foundation::Dictionary{{"b", 2}, {"c", 3}},
       [](QZMPersistentDictionary& store) {
         store.setObject(1, "a");
         // Removing b, which the in-memory store never held, must still be kept so that binding
         // deletes b from the file.
         store.removeObjectForKey("b");
       },
       {{"a", 1}, {"c", 3}}},
      {"cleared", foundation::Dictionary{{"b", 2}},
       [](QZMPersistentDictionary& store) {
         // Clearing before binding also discards keys that only the file holds, such as b.
         store.clearAllData();
         store.setObject(1, "a");
       },
       {{"a", 1}}},
      {"no-file", std::nullopt, [](QZMPersistentDictionary& store) { store.setObject(1, "a"); }, {{"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = measurementFolder() + "/" + c.name + ".plist";
    if (c.file) ASSERT_TRUE(foundation::writePropertyListFile(path, Object(*c.file)));
    // The store starts with no file path, so the clock advance and settling below must write
    // nothing.
    auto store = QZMPersistentDictionary::inMemory();
    c.changes(*store);
    clock->advance(2);
    settle(store->serialQueue());
    // The disk is unchanged, including still absent in the no-file case.
    EXPECT_EQ(fileContents(path), c.file);
    EXPECT_EQ(store->filePath(), "");

    // The case name is the file name, so the bound path matches the one built above.
    ASSERT_TRUE(store->bindToFile(c.name));
    EXPECT_EQ(store->filePath(), path);
    // For set-and-removed, file {b:2, c:3} with a=1 set and b removed gives {a:1, c:3}, written at
    // once without a clock advance.
    EXPECT_EQ(fileContents(path), c.after);
    // Keys are checked in memory too, so a removed or cleared b stays absent rather than being
    // revived from the file.
    for (const char* key : {"a", "b", "c"}) {
      auto it = c.after.find(key);
      EXPECT_EQ(store->objectForKey(key), it == c.after.end() ? std::nullopt : std::optional<Object>(it->second)) << key;
    }
  }
}

// ---- both stores ----

TEST_F(Stores, TypedReadersNeverConvertBetweenKinds) {
  // Both store kinds are used through the shared QZMConfigStore interface, so each reader rule
  // below is checked for either.
  std::vector<std::pair<const char*, std::shared_ptr<QZMConfigStore>>> stores = {
      {"dictionary", QZMPersistentDictionary::initWithFileName("typed")},
      {"suite", QZMUserDefaults::initWithSuiteName("typed.suite")},
  };
  for (const auto& [kind, store] : stores) {
    store->setObject("42", "string");
    store->setInteger(42, "integer");
    store->setDouble(2.5, "double");
    store->setBool(true, "bool");
    store->setObject(Object(foundation::Array{1}), "array");
    // A string holding digits reads as 0, 0.0 and false: readers give defaults rather than parse
    // text.
    EXPECT_EQ(store->integerForKey("string"), 0) << kind;
    EXPECT_EQ(store->doubleForKey("string"), 0.0) << kind;
    EXPECT_FALSE(store->boolForKey("string")) << kind;
    EXPECT_EQ(store->stringForKey("integer"), std::nullopt) << kind;
    EXPECT_EQ(store->integerForKey("integer"), 42) << kind;
    // Numeric kinds do convert among themselves: the double 2.5 read as an integer gives 2, and
    // the bool true read as an integer gives 1.
    EXPECT_EQ(store->integerForKey("double"), 2) << kind;
    EXPECT_FLOAT_EQ(store->floatForKey("double"), 2.5f) << kind;
    EXPECT_TRUE(store->boolForKey("bool")) << kind;
    EXPECT_EQ(store->integerForKey("bool"), 1) << kind;
    // numberForKey returns the stored number as an Object, and nothing for a string.
    EXPECT_EQ(store->numberForKey("double"), Object(2.5)) << kind;
    EXPECT_EQ(store->numberForKey("string"), std::nullopt) << kind;
    EXPECT_EQ(store->arrayForKey("array"), foundation::Array{1}) << kind;
    EXPECT_EQ(store->dictionaryForKey("array"), std::nullopt) << kind;
    EXPECT_EQ(store->integerForKey("missing"), 0) << kind;

    // Clearing removes every key written above, in either kind of store.
    store->clearAllData();
    for (const char* key : {"string", "integer", "double", "bool", "array"}) {
      EXPECT_FALSE(store->objectForKey(key)) << kind << " " << key;
    }
  }
}

// ---- user-defaults suites ----

TEST_F(Stores, SuiteStoresInThePlatformDomainAndRefusesWhatItCannotHold) {
  // The wrapper writes through to the platform suite of the same name, so the platform's reader
  // sees the value at once.
  auto suite = QZMUserDefaults::initWithSuiteName(kQZMTCFSuiteName);
  suite->setObject("v", "k");
  EXPECT_EQ(foundation::UserDefaults::suite(kQZMTCFSuiteName)->stringForKey("k"), "v");
  // A second wrapper over the same suite sees the same values.
  EXPECT_EQ(QZMUserDefaults::initWithSuiteName(kQZMTCFSuiteName)->stringForKey("k"), "v");

  // Three refusals, each logging one code in order: a null inside a dictionary, a write with an
  // empty key, a read with an empty key; none changes k.
  suite->setObject(Object(foundation::Dictionary{{"n", Object()}}), "k");
  suite->setObject("x", "");
  EXPECT_FALSE(suite->objectForKey(""));
  EXPECT_EQ(storeCodes(), (std::vector<std::string>{"I-ACS041003", "I-ACS041002", "I-ACS041001"}));
  EXPECT_EQ(suite->stringForKey("k"), "v");

  // An empty name is the application's own domain.
  QZMUserDefaults::initWithSuiteName("")->setObject(1, "app");
  // A value written through the empty-name wrapper is visible through the platform's standard
  // defaults and through the shared wrapper.
  EXPECT_EQ(foundation::UserDefaults::standard()->integerForKey("app"), 1);
  EXPECT_EQ(QZMUserDefaults::sharedUserDefaults()->integerForKey("app"), 1);
}

TEST_F(Stores, SynchronizingASuiteExcludesItsFileFromBackupOnce) {
  auto suite = QZMUserDefaults::initWithSuiteName("backup.suite");
  // Nothing has been set, so the suite has no file yet.
  suite->synchronize();
  // No file yet: nothing to exclude, and the next synchronisation tries again.
  EXPECT_FALSE(suite->isPreferenceFileExcluded());
  suite->setInteger(1, "k");
  suite->synchronize();
  // Once a value is written the file exists, and the exclusion is both recorded and set on the
  // suite's preferences path.
  EXPECT_TRUE(suite->isPreferenceFileExcluded());
  EXPECT_TRUE(foundation::isExcludedFromBackup(QZMPreferencesPlistPath("backup.suite")));

  auto shared = QZMUserDefaults::sharedUserDefaults();
  shared->setInteger(1, "k");
  shared->synchronize();
  // The shared application-domain wrapper leaves the standard defaults file included in backup.
  EXPECT_FALSE(foundation::isExcludedFromBackup(foundation::UserDefaults::standard()->filePath()));
}

// ---- file locations ----

TEST_F(Stores, PathsOfTheMeasurementFolderAndThePreferences) {
  // Each case pairs a helper's result with its expected path; each helper gives an empty path for
  // an empty name.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {QZMApplicationSupportFilePath("dralix-kestro-meter.sql"), measurementFolder() + "/dralix-kestro-meter.sql"},
      {QZMApplicationSupportFilePath(""), ""},
      {QZMApplicationSupportPlistPath("com.dralix.dxv.measurement"),
       measurementFolder() + "/com.dralix.dxv.measurement.plist"},
      {QZMApplicationSupportPlistPath("store.plist"), measurementFolder() + "/store.plist"},
      {QZMApplicationSupportPlistPath("store.txt"), measurementFolder() + "/store.txt.plist"},
      {QZMApplicationSupportPlistPath(""), ""},
      {QZMPreferencesPlistPath("suite"), foundation::Paths::preferencesDirectory() + "/suite.plist"},
      {QZMPreferencesPlistPath(""), ""},
  };
  // For example store.txt has another extension, so .plist is appended giving store.txt.plist,
  // while store.plist is kept as it is.
  for (const auto& c : cases) EXPECT_EQ(c.path, c.expected);
  // The preferences file of a suite is the platform's file of that suite.
  EXPECT_EQ(QZMPreferencesPlistPath("suite"), foundation::UserDefaults::suite("suite")->filePath());
}

TEST_F(Stores, DeletingAFileAnswersWhatWentWrong) {
  // An empty path fails with code 1 in kQZMErrorDomain and a fixed description.
  auto empty = QZMDeleteFileAtPath("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().domain, kQZMErrorDomain);
  EXPECT_EQ(empty.error().code, 1);
  EXPECT_EQ(empty.error().description, "Received empty path for deleting file");

  std::string path = home->root() + "/doomed";
  ASSERT_TRUE(foundation::writeFileAtomically(path, std::string_view("x")));
  EXPECT_TRUE(QZMDeleteFileAtPath(path));
  EXPECT_FALSE(foundation::fileExists(path));
  // Deleting a path that no longer exists fails too; its error is not checked here.
  EXPECT_FALSE(QZMDeleteFileAtPath(path));
}

TEST_F(Stores, SuiteFileMovesIntoTheMeasurementFolder) {
  const std::string suite = "moving.suite";
  const std::string oldPath = QZMPreferencesPlistPath(suite);
  const std::string newPath = QZMApplicationSupportPlistPath(suite);
  // An ASSERT inside a lambda returns only from the lambda, so a failed write is reported but the
  // case goes on.
  auto writeDictionary = [](const std::string& path, const char* value) {
    ASSERT_TRUE(foundation::writePropertyListFile(path, Object(foundation::Dictionary{{"k", value}})));
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool result;
    std::optional<std::string> oldValue;  // what stays at the old path
    std::optional<std::string> newValue;  // what is at the new path
  } cases[] = {
      {"no old file", [] {}, true, std::nullopt, std::nullopt},
      {"moved", [&] { writeDictionary(oldPath, "old"); }, true, std::nullopt, "old"},
      {"target exists: the old file is deleted",
       [&] {
         writeDictionary(oldPath, "old");
         writeDictionary(newPath, "new");
       },
       true, std::nullopt, "new"},
      {"old path is a folder", [&] { ASSERT_TRUE(foundation::createDirectory(oldPath)); }, false, std::nullopt,
       std::nullopt},
      {"target is a folder",
       [&] {
         writeDictionary(oldPath, "old");
         // A folder at the target makes the move fail and leaves the old file with its value in
         // place.
         ASSERT_TRUE(foundation::createDirectory(newPath));
       },
       false, "old", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both paths are cleared before each case, so every arrangement starts from nothing.
    for (const auto& path : {oldPath, newPath}) {
      if (foundation::fileExists(path)) {
        ASSERT_TRUE(foundation::removeItem(path));
      }
    }
    // Dropping the platform's cached suite keeps values from the previous case from being served.
    foundation::UserDefaults::forgetSuite(suite);
    c.arrange();
    // The platform holds the suite in memory, as an app that used it would.
    (void)foundation::UserDefaults::suite(suite)->objectForKey("k");

    // When the target already exists, success deletes the old file without overwriting the target.
    EXPECT_EQ(QZMMigratePreferencesSuiteToApplicationSupport(suite), c.result) << c.name;
    auto value = [](const std::string& path) -> std::optional<std::string> {
      auto contents = Stores::fileContents(path);
      if (!contents || !contents->count("k")) return std::nullopt;
      return *contents->at("k").string();
    };
    EXPECT_EQ(value(oldPath), c.oldValue) << c.name;
    EXPECT_EQ(value(newPath), c.newValue) << c.name;
    // Only a successful migration is expected to make the suite drop its old values.
    if (c.result) {
      // The suite let go of the file: it no longer serves the old values.
      EXPECT_FALSE(foundation::UserDefaults::suite(suite)->objectForKey("k")) << c.name;
    }
  }
  // An empty suite name fails.
  EXPECT_FALSE(QZMMigratePreferencesSuiteToApplicationSupport(""));
}

}  // namespace

}  // namespace stores_test
