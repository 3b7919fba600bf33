// Where the program keeps its files. Three roots, each settable so that a test
// runs in a home of its own:
// - the data home (application support, preferences, caches, documents, tmp),
//   from $TOLV_HOME, else $XDG_DATA_HOME/<program>, else
//   <home>/.local/share/<program> with <home> from $HOME, else the account's
//   own; <program> is made from the main bundle's identifier when its
//   Info.plist or the program names one ("tolv" for the toy), else from the
//   app ID the program configures: each program has a home of its own, the
//   same at every run, update and move. Until the program is named it has
//   no data home (empty paths: the stores it uses meanwhile wait in memory
//   and are bound to their files once it is), and without a home of the
//   account's own it has none at all (said in a line), never a folder
//   someone else may own;
// - the keychain folder, outside the data home so that deleting the app's data
//   keeps it, from $TOLV_KEYCHAIN_HOME, else <data home>-keychain;
// - the resources folder (the main bundle), from $TOLV_RESOURCES, else the
//   folder of the running executable.
// Folders are created when first written to, not when asked for.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace foundation {

class Paths {
 public:
  static std::string home();
  static std::string libraryDirectory();             // <home>/Library
  static std::string applicationSupportDirectory();  // <home>/Library/Application Support
  static std::string preferencesDirectory();         // <home>/Library/Preferences
  static std::string cachesDirectory();              // <home>/Library/Caches
  static std::string documentsDirectory();           // <home>/Documents
  static std::string temporaryDirectory();           // <home>/tmp
  static std::string keychainDirectory();
  static std::string resourcesDirectory();

  // Names the program by the app ID it configures, where neither its
  // Info.plist nor the program gives an identifier: its data home is
  // there from then on. Once named, another app ID is refused (false, with
  // a line). When the program has no home of that name yet, the newest
  // home the build before kept for it under its executable's path, of
  // those `isItsHome` says hold this app's data, takes the name first;
  // others are named in a line. nullopt forgets the app ID (tests).
  static bool setApplicationIdentifier(
      std::optional<std::string> appID,
      const std::function<bool(const std::string& earlierHome)>& isItsHome = nullptr);

  // An empty path returns a root to its default.
  static void setHome(const std::string& path);
  static void setKeychainDirectory(const std::string& path);
  static void setResourcesDirectory(const std::string& path);
};

}  // namespace foundation
