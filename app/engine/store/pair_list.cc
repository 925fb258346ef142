// The pairing lists (see pair_list.h): parsing and writing the stored text,
// the list operations under the list's lock, and the two process-wide lists.
//
// Entries are held by shared_ptr so a changing operation can keep the old
// arrangement (cheap pointer copies) and put it back when the save fails.
// Texts are byte strings; the store does the protection.
#include "engine/store/pair_list.h"

#include <mutex>

#include "engine/core/never_destroyed.h"
#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/keyed.h"
#include "engine/store/pref_keys.h"
#include "engine/store/prefs.h"

namespace zr {

namespace {

bool IsModifiedBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool HoldsSeparator(std::string_view field) {
  // The explicit length 3 keeps the zero byte in the set; a view made from the bare literal would
  // end before it.
  return field.find_first_of(std::string_view("^|\0", 3)) != std::string_view::npos;
}

// The longest prefix of at most `limit` bytes that does not split a UTF-8 character.
std::string CutName(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  // name[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut lies
  // inside a character, so it moves back. With limit 255 and a two-byte character at 254 and 255,
  // end goes to 254 and the whole character is left out.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

bool IsValidPairKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    // Both alphabets are accepted, and neither contains "^" or "|", so a key that passes can be
    // written by FormatPairListText.
    if (!IsModifiedBase64Char(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

bool IsValidHardwareId(std::string_view hw_id) {
  if (hw_id.empty() || hw_id.size() > 32) return false;
  for (char c : hw_id) {
    if (!IsModifiedBase64Char(c)) return false;
  }
  return true;
}

std::vector<PairEntry> ParsePairListText(std::string_view text) {
  std::vector<PairEntry> out;
  for (const std::string& piece : Split(text, '^')) {
    if (piece.empty()) continue;
    // "7|abc|T2ZmaWNlIFBD" has three fields and gives id 7, key "abc" and name "Office PC"; hw_id
    // and extra stay "".
    std::vector<std::string> f = Split(piece, '|');
    PairEntry e;
    e.id = f.empty() ? 0 : StringToInt(f[0]);
    if (f.size() >= 2) e.key = f[1];
    if (f.size() >= 3) e.name = DecodeModifiedBase64Text(f[2]);
    if (f.size() >= 4) e.hw_id = f[3];
    if (f.size() >= 5) e.extra = f[4];
    out.push_back(std::move(e));
  }
  return out;
}

bool FormatPairListText(const std::vector<const PairEntry*>& entries, std::string* text, std::string* error) {
  // Cleared first and filled only after the last entry, so a failure leaves the caller with "" and
  // never with half a list.
  text->clear();
  std::string out;
  for (const PairEntry* e : entries) {
    // A separator here would shift the fields on the next load: the key "a|b" would come back as
    // key "a" with "b" taken for the encoded name.
    if (HoldsSeparator(e->key) || HoldsSeparator(e->extra)) {
      SetError(error, FormatString("the pairing entry %d holds a key that cannot be stored", e->id));
      return false;
    }
    // The text is empty only before the first entry, since each entry adds at least its id and
    // four bars.
    if (!out.empty()) out += '^';
    out += FormatString("%d", e->id);
    out += '|';
    out += e->key;
    out += '|';
    out += EncodeModifiedBase64Text(e->name);
    out += '|';
    if (!HoldsSeparator(e->hw_id)) out += e->hw_id;
    out += '|';
    out += e->extra;
  }
  *text = std::move(out);
  return true;
}

PairList::~PairList() { Clear(); }

// The caller holds the lock. Ids need not be unique, because Add replaces by hardware id only; the
// first match in list order wins.
PairEntry* PairList::FindLocked(int32_t id) const {
  for (const auto& e : entries_) {
    if (e->id == id) return e.get();
  }
  return nullptr;
}

// Compares addresses, not ids, so a later entry that shares the selected id does not count as
// selected. The entry must still be in entries_ when this is asked.
bool PairList::Designates(const PairEntry* entry) const { return selected_ && FindLocked(*selected_) == entry; }

bool PairList::Load(std::string_view pref_name, std::string* error) {
  std::lock_guard<CCriticalSection> g(lock_);
  // A pair id means something only within its own list, so binding to another preference drops the
  // selection.
  if (pref_name != pref_name_) selected_.reset();
  pref_name_ = std::string(pref_name);
  entries_.clear();
  std::string text, why;
  PrefRead read = ReadPrefString(pref_name_, &text, &why);
  // A missing value is not a failure: it passes on with an empty text, gives an empty list and
  // leaves saving allowed.
  if (read == PrefRead::kUnreadable) {
    // Without this mark the next save would work from the empty list and overwrite or delete the
    // value that could not be read.
    load_failed_ = true;
    load_error_ = "the pairing list could not be loaded (" + why + "); it is kept and will not be overwritten";
    selected_.reset();
    SetError(error, load_error_);
    return false;
  }
  load_failed_ = false;
  load_error_.clear();
  for (PairEntry& e : ParsePairListText(text)) entries_.push_back(std::make_shared<PairEntry>(std::move(e)));
  if (selected_ && !FindLocked(*selected_)) selected_.reset();
  return true;
}

// The caller holds the lock and has already changed entries_; undoing that change after a false
// return is the caller's task.
bool PairList::SaveLocked(std::string* error) {
  if (pref_name_.empty()) {
    SetError(error, "the pairing list was never loaded, so it has no place to be saved");
    return false;
  }
  if (load_failed_) {
    SetError(error, load_error_);
    return false;
  }
  std::vector<const PairEntry*> view;
  view.reserve(entries_.size());
  for (const auto& e : entries_) view.push_back(e.get());
  std::string text;
  if (!FormatPairListText(view, &text, error)) return false;
  return SetPrefString(pref_name_, text, error);
}

bool PairList::Save(std::string* error) {
  std::lock_guard<CCriticalSection> g(lock_);
  return SaveLocked(error);
}

PairEntry* PairList::Add(int32_t id, std::string_view key, std::string_view name, std::string_view hw_id,
                         std::string* error) {
  std::lock_guard<CCriticalSection> g(lock_);
  if (!IsValidPairKey(key)) {
    SetError(error, "the pairing key is not valid");
    return nullptr;
  }
  auto entry = std::make_shared<PairEntry>();
  entry->id = id;
  entry->key = std::string(key);
  entry->name = CutName(name, kMaxPairNameBytes);
  entry->hw_id = IsValidHardwareId(hw_id) ? std::string(hw_id) : std::string();

  // Copies pointers, not entries, so a rollback brings back the same objects and pointers to them
  // remain valid.
  const EntryList before = entries_;
  const std::optional<int32_t> selected_before = selected_;
  EntryList after;
  after.reserve(entries_.size() + 1);
  after.push_back(entry);
  for (const auto& e : entries_) {
    // An empty hardware id matches nothing, so unknown peers stay side by side. Adding D with id
    // "x" to A("x"), B("y"), C("") gives D, B, C.
    if (!entry->hw_id.empty() && e->hw_id == entry->hw_id) {
      // Asked while entries_ is still the old list. Once the entry is dropped, the selected id
      // could otherwise fall to another entry with the same id.
      if (Designates(e.get())) selected_.reset();
      continue;
    }
    after.push_back(e);
  }
  entries_ = std::move(after);
  if (!SaveLocked(error)) {
    entries_ = before;
    selected_ = selected_before;
    return nullptr;
  }
  // The list's own shared_ptr keeps the entry alive after the local one ends.
  return entry.get();
}

bool PairList::Remove(int32_t id, std::string* error) {
  std::lock_guard<CCriticalSection> g(lock_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->id != id) continue;
    const EntryList before = entries_;
    const std::optional<int32_t> selected_before = selected_;
    // Must come before the erase: afterwards a second entry with this id would be the first match
    // and silently become the selected one.
    if (Designates(entries_[i].get())) selected_.reset();
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!SaveLocked(error)) {
      entries_ = before;
      selected_ = selected_before;
      return false;
    }
    return true;
  }
  return true;
}

PairEntry* PairList::Find(int32_t id) {
  std::lock_guard<CCriticalSection> g(lock_);
  return FindLocked(id);
}

// The copy is made under the lock, so the caller can use it without holding the lock and after the
// entry is removed.
std::optional<PairEntry> PairList::FindCopy(int32_t id) const {
  std::lock_guard<CCriticalSection> g(lock_);
  const PairEntry* e = FindLocked(id);
  if (!e) return std::nullopt;
  return *e;
}

std::string PairList::ToUiText() const {
  std::lock_guard<CCriticalSection> g(lock_);
  const PairEntry* selected = selected_ ? FindLocked(*selected_) : nullptr;
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const PairEntry& e = *entries_[i];
    if (i > 0) out += '&';
    // Selected, the entry 7 named "Office PC" reads "07|T2ZmaWNlIFBD"; otherwise it reads
    // "7|T2ZmaWNlIFBD".
    if (&e == selected) out += '0';
    out += FormatString("%d", e.id);
    out += '|';
    out += EncodeModifiedBase64Text(e.name);
  }
  return out;
}

bool PairList::Rekey(bool encrypt, std::string_view secret, std::string* error) {
  std::lock_guard<CCriticalSection> g(lock_);
  // After a failed load the list is empty, so without this check the loop would find nothing to do
  // and report success.
  if (load_failed_) {
    SetError(error, load_error_);
    return false;
  }
  std::vector<std::string> old_keys;
  old_keys.reserve(entries_.size());
  size_t changed = 0, refused = 0;
  for (const auto& e : entries_) {
    // Stored before the skip below, so that old_keys[i] belongs to entries_[i] in the rollback.
    // Keys change inside the shared entries here, so a copy of the pointers, as in Add, could not
    // undo it.
    old_keys.push_back(e->key);
    const bool is_protected = e->key.size() > kMaxPlainPairKeyLength;
    // When encrypting, a 24-character key is converted and a 44-character one skipped; when
    // decrypting it is the reverse. A repeated call therefore does not convert a key twice.
    if (is_protected == encrypt) continue;  // already in the target form
    std::string converted = encrypt ? EncryptWithSecret(e->key, secret) : DecryptWithSecret(e->key, secret);
    if (converted.empty()) {
      ++refused;
      continue;
    }
    e->key = std::move(converted);
    ++changed;
  }
  // When nothing changed, nothing is written. When the save fails, its reason is the one reported,
  // not the count of refused keys.
  if (changed > 0 && !SaveLocked(error)) {
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i]->key = std::move(old_keys[i]);
    return false;
  }
  // The keys that did convert are already saved at this point, so this false does not mean the
  // list is unchanged.
  if (refused > 0) {
    SetError(error, FormatString("%zu pairing keys could not be converted and were kept as they were", refused));
    return false;
  }
  return true;
}

bool PairList::Select(int32_t id) {
  std::lock_guard<CCriticalSection> g(lock_);
  if (!FindLocked(id)) {
    selected_.reset();
    return false;
  }
  selected_ = id;
  return true;
}

void PairList::ClearSelection() {
  std::lock_guard<CCriticalSection> g(lock_);
  selected_.reset();
}

PairEntry* PairList::Selected() {
  std::lock_guard<CCriticalSection> g(lock_);
  return selected_ ? FindLocked(*selected_) : nullptr;
}

std::optional<int32_t> PairList::selected_id() const {
  std::lock_guard<CCriticalSection> g(lock_);
  return selected_;
}

size_t PairList::size() const {
  std::lock_guard<CCriticalSection> g(lock_);
  return entries_.size();
}

std::vector<PairEntry> PairList::Entries() const {
  std::lock_guard<CCriticalSection> g(lock_);
  std::vector<PairEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(*e);
  return out;
}

std::string PairList::pref_name() const {
  std::lock_guard<CCriticalSection> g(lock_);
  return pref_name_;
}

bool PairList::load_failed() const {
  std::lock_guard<CCriticalSection> g(lock_);
  return load_failed_;
}

// With the name forgotten, SaveLocked refuses until the next Load, so emptying the list in memory
// cannot delete the stored value.
void PairList::Clear() {
  std::lock_guard<CCriticalSection> g(lock_);
  entries_.clear();
  selected_.reset();
  pref_name_.clear();
  load_failed_ = false;
  load_error_.clear();
}

PairList& ClientPairList() {
  static NeverDestroyed<PairList> list;
  return *list;
}

PairList& ServerPairList() {
  static NeverDestroyed<PairList> list;
  return *list;
}

bool RekeyClientPairList(bool encrypt, std::string_view secret, std::string* error) {
  PairList& list = ClientPairList();
  // Holds the list from the name check through the conversion, so no other thread can reload or
  // change it in between. The calls below take the same lock again, which works because it is
  // recursive.
  std::lock_guard<PairList> g(list);
  if (list.pref_name().empty() && !list.Load(keys::pref_cli_paired_servers, error)) return false;
  return list.Rekey(encrypt, secret, error);
}

}  // namespace zr
