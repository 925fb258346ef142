// The pairing lists: the client's list of paired servers and the server's
// list of paired clients, each kept as one protected preference.
//
// Stored text: the entries in list order joined by "^"; an entry is
// "id|key|name|hwId|extra" with the id in decimal and the name in modified
// base64 ("Office PC" is "T2ZmaWNlIFBD"). None of the stored fields may hold
// "^" or "|": keys and hardware ids are checked before they enter a list,
// names are always encoded. Page text (ToUiText): the entries joined by "&",
// each "0" when it is the selected entry, then "id|" and the encoded name.
//
// Every operation holds the list's lock (a recursive critical section) from
// start to end, saving included. Code that reads or changes an entry's fields
// outside these operations holds the same lock for that use
// (std::lock_guard<PairList> works); an entry pointer stays valid until the
// entry is removed or the list is loaded again, so it is used under the lock.
// No network I/O under this lock.
//
// Safety rules on top of the plain store:
// - A list whose stored value exists but cannot be read (another user's
//   blob, damage, too long) loads empty and is marked load-failed; it is then
//   never saved over (Save, Add, Remove and Rekey fail with the reason) until
//   a later Load reads it.
// - Add, Remove and Rekey are whole: when saving fails the list goes back to
//   what it was and the reason is returned. A stored text that would pass the
//   read limit is refused (SetPrefString) rather than written.
// - The selection is kept as a pair id: it designates the first entry with
//   that id, so no reload or removal can leave it pointing at a freed entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/thread.h"

namespace zr {

struct PairEntry {
  int32_t id = 0;     // pair id given by the cloud service
  std::string key;    // 24 characters plain, 44 SID-protected (> 31 means protected)
  std::string name;   // display name, plain in memory
  std::string hw_id;  // the peer's 7-character hardware id, "" when unknown
  std::string extra;  // kept as read, always written back unchanged
};

// A key text longer than this is in the SID-protected form.
inline constexpr size_t kMaxPlainPairKeyLength = 31;
// Names longer than this are cut (at a UTF-8 character boundary) on Add.
inline constexpr size_t kMaxPairNameBytes = 255;

// A pairing key as a peer or the cloud may hand it over: 1..64 characters of
// the base64 or modified base64 alphabets.
bool IsValidPairKey(std::string_view key);
// A hardware id: 1..32 characters of the modified base64 alphabet.
bool IsValidHardwareId(std::string_view hw_id);

// The entries of a stored text. Empty pieces are skipped; a piece with fewer
// than five fields gets "" for the missing ones; fields after the fifth are
// ignored.
std::vector<PairEntry> ParsePairListText(std::string_view text);
// The stored text of entries (the inverse of ParsePairListText). False when an
// entry's key or extra text holds "^", "|" or a zero byte; a hardware id that
// does so is written as "" (unknown).
bool FormatPairListText(const std::vector<const PairEntry*>& entries, std::string* text, std::string* error);

class PairList {
 public:
  PairList() = default;
  PairList(const PairList&) = delete;
  PairList& operator=(const PairList&) = delete;
  ~PairList();

  // BasicLockable: the list's lock, for callers that use entries directly.
  void lock() const { lock_.lock(); }
  void unlock() const { lock_.unlock(); }
  bool try_lock() const { return lock_.try_lock(); }

  // Binds the list to the preference name and fills it from the stored text.
  // The selection survives when its id is still in the list. False (list
  // empty, marked load-failed) when a stored value exists but cannot be read.
  bool Load(std::string_view pref_name, std::string* error = nullptr);

  // Writes the list under its preference name; an empty list deletes the
  // value. False with the reason when the list was never loaded, its last
  // load failed, an entry cannot be stored, or the store refused.
  bool Save(std::string* error = nullptr);

  // Drops every entry with the same non-empty hardware id, puts the new entry
  // first and saves. An invalid hardware id counts as unknown (""); a name is
  // cut to kMaxPairNameBytes. nullptr (nothing changed) for an invalid key or
  // when saving failed.
  PairEntry* Add(int32_t id, std::string_view key, std::string_view name, std::string_view hw_id,
                 std::string* error = nullptr);

  // Removes the first entry with the id and saves. True when there was none
  // (nothing is written) or the save succeeded; false (nothing changed) when
  // saving failed.
  bool Remove(int32_t id, std::string* error = nullptr);

  // The first entry with the id, or nullptr.
  PairEntry* Find(int32_t id);
  std::optional<PairEntry> FindCopy(int32_t id) const;

  std::string ToUiText() const;

  // Replaces each key not yet in the target form by EncryptWithSecret
  // (encrypt) or DecryptWithSecret of it under the secret, then saves. A key
  // that cannot be converted is kept as it is and reported. False when any
  // key was not converted or saving failed (then nothing changed).
  bool Rekey(bool encrypt, std::string_view secret, std::string* error = nullptr);

  // The selection: the first entry with the selected pair id.
  bool Select(int32_t id);  // false (selection none) when no entry has the id
  void ClearSelection();
  PairEntry* Selected();
  std::optional<int32_t> selected_id() const;

  size_t size() const;
  std::vector<PairEntry> Entries() const;
  std::string pref_name() const;
  bool load_failed() const;

  // Empties the list and forgets the preference name and the selection.
  void Clear();

 private:
  using EntryList = std::vector<std::shared_ptr<PairEntry>>;
  bool SaveLocked(std::string* error);
  PairEntry* FindLocked(int32_t id) const;
  bool Designates(const PairEntry* entry) const;

  mutable CCriticalSection lock_;
  EntryList entries_;
  std::optional<int32_t> selected_;
  std::string pref_name_;
  bool load_failed_ = false;
  std::string load_error_;
};

// The two process-wide lists; they live until the process ends.
PairList& ClientPairList();
PairList& ServerPairList();

// Converts the client list's keys between the plain and the SID-protected
// form (see PairList::Rekey). Loads the list from pref_cli_paired_servers
// first when it was never loaded.
bool RekeyClientPairList(bool encrypt, std::string_view secret, std::string* error = nullptr);

}  // namespace zr
