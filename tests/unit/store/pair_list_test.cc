// The pairing lists: the stored text, the list operations, the selection,
// re-keying, and the rules that keep a stored list from being lost.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/crypto/keyed.h"
#include "engine/store/pair_list.h"
#include "engine/store/pref_keys.h"
#include "engine/store/prefs.h"
#include "store_env.h"

namespace zr {
namespace {

using testing::StoreTest;

const std::string kKeyA = "QUFBQUFBQUFBQUFBQUFBQQ__";  // 16 bytes, plain form
const std::string kKeyB = "QkJCQkJCQkJCQkJCQkJCQg__";
const std::string kKeyC = "Q0NDQ0NDQ0NDQ0NDQ0NDQw__";
const std::string_view kPref = keys::pref_svr_paired_clients;

std::vector<int32_t> Ids(const PairList& list) {
  std::vector<int32_t> ids;
  for (const PairEntry& e : list.Entries()) ids.push_back(e.id);
  return ids;
}

TEST_F(StoreTest, MissingListLoadsEmptyWithoutSelection) {
  PairList list;
  EXPECT_TRUE(list.Load(kPref));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.selected_id());
  EXPECT_EQ(list.ToUiText(), "");
  EXPECT_EQ(list.pref_name(), kPref);
}

TEST_F(StoreTest, StoredTextHasTheKnownShapeAndLoadsBack) {
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  ASSERT_NE(list.Add(3, kKeyB, "", ""), nullptr);
  ASSERT_NE(list.Add(7, kKeyA, "Office PC", "hwid007"), nullptr);
  EXPECT_EQ(GetPrefString(kPref), "7|" + kKeyA + "|T2ZmaWNlIFBD|hwid007|^3|" + kKeyB + "|||");

  PairList again;
  ASSERT_TRUE(again.Load(kPref));
  std::vector<PairEntry> e = again.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].id, 7);
  EXPECT_EQ(e[0].key, kKeyA);
  EXPECT_EQ(e[0].name, "Office PC");
  EXPECT_EQ(e[0].hw_id, "hwid007");
  EXPECT_EQ(e[1].id, 3);
  EXPECT_EQ(e[1].name, "");
}

TEST_F(StoreTest, LoadAcceptsShortAndLongPiecesAndKeepsExtra) {
  struct Case {
    std::string text;
    std::vector<int32_t> ids;
    std::string first_hw, first_extra;
  } cases[] = {
      {"5|" + kKeyA + "|UEM_", {5}, "", ""},                          // three fields
      {"5|" + kKeyA + "|UEM_|hw|ext|more|fields", {5}, "hw", "ext"},  // fields after the fifth ignored
      {"5|" + kKeyA + "^^6|" + kKeyB + "|||^", {5, 6}, "", ""},       // empty pieces skipped
      {" 12abc|" + kKeyA + "||", {12}, "", ""},                       // id as the C runtime reads it
      {"|" + kKeyA, {0}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(SetPrefString(kPref, c.text));
    PairList list;
    ASSERT_TRUE(list.Load(kPref));
    EXPECT_EQ(Ids(list), c.ids);
    EXPECT_EQ(list.Entries()[0].key, kKeyA);
    EXPECT_EQ(list.Entries()[0].hw_id, c.first_hw);
    EXPECT_EQ(list.Entries()[0].extra, c.first_extra);
  }
  // The extra text is written back unchanged.
  ASSERT_TRUE(SetPrefString(kPref, "5|" + kKeyA + "|UEM_|hw|keep"));
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  ASSERT_NE(list.Add(9, kKeyB, "n", ""), nullptr);
  EXPECT_EQ(GetPrefString(kPref), "9|" + kKeyB + "|bg__||^5|" + kKeyA + "|UEM_|hw|keep");
}

TEST_F(StoreTest, AddReplacesTheSameHardwareIdAndPutsTheNewEntryFirst) {
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  ASSERT_NE(list.Add(1, kKeyA, "one", "hwAAAAA"), nullptr);
  ASSERT_NE(list.Add(2, kKeyB, "two", "hwBBBBB"), nullptr);
  ASSERT_NE(list.Add(3, kKeyC, "three", ""), nullptr);
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{3, 2, 1}));
  PairEntry* added = list.Add(4, kKeyC, "one again", "hwAAAAA");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->name, "one again");
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{4, 3, 2}));
  ASSERT_NE(list.Add(5, kKeyA, "no hw", ""), nullptr);           // an empty hwId drops nothing
  ASSERT_NE(list.Add(2, kKeyA, "same id", "hwCCCCC"), nullptr);  // same id, other hwId: kept
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{2, 5, 4, 3, 2}));
  EXPECT_EQ(list.Find(2)->name, "same id");  // the first with the id

  PairList loaded;
  ASSERT_TRUE(loaded.Load(kPref));
  EXPECT_EQ(loaded.Entries().size(), 5u);
}

TEST_F(StoreTest, RemoveTakesTheFirstMatchAndAnUnknownIdWritesNothing) {
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  ASSERT_NE(list.Add(1, kKeyA, "a", ""), nullptr);
  ASSERT_NE(list.Add(1, kKeyB, "b", ""), nullptr);
  ASSERT_TRUE(list.Remove(1));
  EXPECT_EQ(list.Entries().size(), 1u);
  EXPECT_EQ(list.Entries()[0].name, "a");
  EXPECT_EQ(GetPrefString(kPref), "1|" + kKeyA + "|YQ__||");

  // Something else changed the stored value; removing an unknown id must not rewrite it.
  ASSERT_TRUE(SetPrefString(kPref, "8|" + kKeyC + "|||"));
  EXPECT_TRUE(list.Remove(99));
  EXPECT_EQ(GetPrefString(kPref), "8|" + kKeyC + "|||");

  ASSERT_TRUE(list.Load(kPref));
  ASSERT_TRUE(list.Remove(8));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(RawExists(kPref));  // an empty list deletes the value
}

TEST_F(StoreTest, PageTextMarksTheSelectedEntry) {
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  ASSERT_NE(list.Add(3, kKeyB, "", ""), nullptr);
  ASSERT_NE(list.Add(7, kKeyA, "PC", ""), nullptr);
  EXPECT_EQ(list.ToUiText(), "7|UEM_&3|");
  ASSERT_TRUE(list.Select(7));
  EXPECT_EQ(list.ToUiText(), "07|UEM_&3|");
  EXPECT_FALSE(list.Select(42));
  EXPECT_FALSE(list.selected_id());
}

TEST_F(StoreTest, SelectionIsKeptByIdAndClearedWhenItsEntryGoes) {
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  ASSERT_NE(list.Add(1, kKeyA, "a", "hwAAAAA"), nullptr);
  ASSERT_NE(list.Add(2, kKeyB, "b", "hwBBBBB"), nullptr);
  ASSERT_TRUE(list.Select(1));

  // A reload keeps the selection while its id is still stored.
  ASSERT_TRUE(list.Load(kPref));
  ASSERT_NE(list.Selected(), nullptr);
  EXPECT_EQ(list.Selected()->name, "a");
  EXPECT_EQ(list.ToUiText(), "2|Yg__&01|YQ__");

  // Another copy of the list removed it; the next reload drops the selection.
  PairList other;
  ASSERT_TRUE(other.Load(kPref));
  ASSERT_TRUE(other.Remove(1));
  ASSERT_TRUE(list.Load(kPref));
  EXPECT_EQ(list.Selected(), nullptr);
  EXPECT_FALSE(list.selected_id());

  // Dropping by hardware id and removing clear it too.
  ASSERT_TRUE(list.Select(2));
  ASSERT_NE(list.Add(3, kKeyC, "b again", "hwBBBBB"), nullptr);
  EXPECT_EQ(list.Selected(), nullptr);
  ASSERT_TRUE(list.Select(3));
  ASSERT_TRUE(list.Remove(3));
  EXPECT_FALSE(list.selected_id());
  ASSERT_NE(list.Add(3, kKeyC, "new 3", ""), nullptr);
  EXPECT_EQ(list.Selected(), nullptr);  // a later entry with the old id is not selected by itself
}

TEST_F(StoreTest, PeerSuppliedFieldsCannotBreakTheStoredText) {
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  std::string error;
  EXPECT_EQ(list.Add(1, "AAAA|9|x^", "n", "", &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(list.Add(1, "", "n", ""), nullptr);
  PairEntry* e = list.Add(2, kKeyA, "evil|^name", "ab|c^d");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hw_id, "");  // not a hardware id: unknown
  EXPECT_EQ(list.Add(3, kKeyB, std::string(600, 'n'), "hwBBBBB")->name.size(), kMaxPairNameBytes);
  {
    // A caller that sets a field by hand under the lock cannot corrupt it either.
    std::lock_guard<PairList> g(list);
    list.Find(2)->hw_id = "x|y";
  }
  ASSERT_TRUE(list.Save());
  PairList loaded;
  ASSERT_TRUE(loaded.Load(kPref));
  ASSERT_EQ(Ids(loaded), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(loaded.Find(2)->name, "evil|^name");
  EXPECT_EQ(loaded.Find(2)->hw_id, "");
  {
    std::lock_guard<PairList> g(list);
    list.Find(2)->key = "bad^key";
  }
  EXPECT_FALSE(list.Save(&error));
  EXPECT_EQ(GetPrefString(kPref).find("bad^key"), std::string::npos);
  // A multi-byte character is not cut in half.
  std::string name(kMaxPairNameBytes - 1, 'a');
  name += "\xC3\xA9";
  EXPECT_EQ(loaded.Add(4, kKeyC, name, "")->name, std::string(kMaxPairNameBytes - 1, 'a'));
}

TEST_F(StoreTest, AListThatFailedToLoadIsNeverSavedOver) {
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  ASSERT_NE(list.Add(1, kKeyA, "precious", ""), nullptr);
  const std::string stored = RawText(kPref);
  std::vector<uint8_t> blob = DecodeModifiedBase64(stored);
  blob[blob.size() - 10] ^= 1;
  const std::string damaged = EncodeModifiedBase64(blob.data(), blob.size());
  WriteRaw(kPref, os::kRegSz, damaged);

  std::string error;
  EXPECT_FALSE(list.Load(kPref, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(list.load_failed());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.Add(2, kKeyB, "new", "", &error), nullptr);
  EXPECT_NE(error.find("not be overwritten"), std::string::npos) << error;
  EXPECT_FALSE(list.Save());
  EXPECT_FALSE(list.Rekey(true, "S-1-5-21-1"));
  EXPECT_EQ(RawText(kPref), damaged);

  // Once the value reads again (here: repaired), the list works as before.
  WriteRaw(kPref, os::kRegSz, stored);
  ASSERT_TRUE(list.Load(kPref));
  EXPECT_FALSE(list.load_failed());
  ASSERT_NE(list.Add(2, kKeyB, "new", ""), nullptr);
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{2, 1}));
}

TEST_F(StoreTest, AListTooLongToReadBackIsRefusedAndKept) {
  PairList list;
  ASSERT_TRUE(list.Load(kPref));
  std::string error;
  int added = 0;
  for (int i = 0; i < 200; ++i) {
    if (!list.Add(i, kKeyA, std::string(200, static_cast<char>('a' + i % 26)), "", &error)) break;
    ++added;
  }
  ASSERT_GT(added, 5);
  ASSERT_LT(added, 200);
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
  EXPECT_EQ(list.size(), static_cast<size_t>(added));  // the refused Add changed nothing
  PairList loaded;
  ASSERT_TRUE(loaded.Load(kPref));
  EXPECT_EQ(loaded.size(), static_cast<size_t>(added));
}

TEST_F(StoreTest, RekeyConvertsOnlyKeysNotYetInTheTargetForm) {
  const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-512";
  ASSERT_TRUE(SetPrefString(keys::pref_cli_paired_servers,
                            "1|" + kKeyA + "|YQ__||^2|" + EncryptWithSecret(kKeyB, sid) + "|Yg__||"));
  // The client list was never loaded: re-keying loads it first.
  ASSERT_TRUE(RekeyClientPairList(true, sid));
  PairList& client = ClientPairList();
  std::vector<PairEntry> e = client.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].key.size(), 44u);
  EXPECT_EQ(DecryptWithSecret(e[0].key, sid), kKeyA);
  EXPECT_EQ(DecryptWithSecret(e[1].key, sid), kKeyB);  // protected once, not twice
  const std::string saved = GetPrefString(keys::pref_cli_paired_servers);
  EXPECT_EQ(saved.find(kKeyA), std::string::npos);

  ASSERT_TRUE(client.Add(3, kKeyC, "c", ""));  // a plain key joins while protected ones stand
  ASSERT_TRUE(RekeyClientPairList(false, sid));
  EXPECT_EQ(client.Find(1)->key, kKeyA);
  EXPECT_EQ(client.Find(2)->key, kKeyB);
  EXPECT_EQ(client.Find(3)->key, kKeyC);
  PairList loaded;
  ASSERT_TRUE(loaded.Load(keys::pref_cli_paired_servers));
  EXPECT_EQ(loaded.Find(2)->key, kKeyB);

  // An empty secret is a secret too, and a key that cannot be converted stays.
  ASSERT_TRUE(RekeyClientPairList(true, ""));
  EXPECT_EQ(DecryptWithSecret(client.Find(1)->key, ""), kKeyA);
  {
    std::lock_guard<PairList> g(client);
    client.Find(3)->key = std::string(40, 'A');  // protected-looking, but too short to open
  }
  std::string error;
  EXPECT_FALSE(RekeyClientPairList(false, "", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(client.Find(1)->key, kKeyA);
  EXPECT_EQ(client.Find(3)->key, std::string(40, 'A'));
}

TEST_F(StoreTest, ProcessWideListsAreTwoObjects) {
  EXPECT_NE(&ClientPairList(), &ServerPairList());
  ASSERT_TRUE(ServerPairList().Load(keys::pref_svr_paired_clients));
  ASSERT_TRUE(ServerPairList().Add(1, kKeyA, "a", ""));
  EXPECT_EQ(ClientPairList().size(), 0u);
  EXPECT_TRUE(ClientPairList().pref_name().empty());
  EXPECT_FALSE(ClientPairList().Save());  // no name yet: nowhere to save
}

// Several threads changing and reading one list: every operation is whole,
// and what is stored at the end is what the list holds.
TEST_F(StoreTest, ConcurrentOperationsKeepTheListAndItsStoredTextConsistent) {
  PairList& list = ServerPairList();
  ASSERT_TRUE(list.Load(kPref));
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int32_t id = t * 1000 + i;
        const std::string hw = "hw" + std::to_string(t) + "x" + std::to_string(i % 3);
        if (!list.Add(id, kKeyA, "n" + std::to_string(id), hw)) failures.fetch_add(1);
        if (i % 4 == 1 && !list.Remove(id - 1)) failures.fetch_add(1);
        if (auto copy = list.FindCopy(id); copy && copy->id != id) failures.fetch_add(1);
        {
          std::lock_guard<PairList> g(list);
          if (PairEntry* e = list.Find(id)) e->name = "renamed " + std::to_string(id);
          if (!list.Save()) failures.fetch_add(1);
        }
        list.Select(id);
        if (list.ToUiText().empty()) failures.fetch_add(1);
      }
    });
  }
  std::thread reloader([&] {
    PairList reader;
    for (int i = 0; i < 20; ++i) {
      if (!reader.Load(kPref)) failures.fetch_add(1);
    }
  });
  for (auto& th : threads) th.join();
  reloader.join();
  EXPECT_EQ(failures.load(), 0);
  PairList loaded;
  ASSERT_TRUE(loaded.Load(kPref));
  std::vector<PairEntry> now = list.Entries(), stored = loaded.Entries();
  ASSERT_EQ(now.size(), stored.size());
  for (size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(now[i].id, stored[i].id);
    EXPECT_EQ(now[i].name, stored[i].name);
    EXPECT_EQ(now[i].hw_id, stored[i].hw_id);
  }
}

}  // namespace
}  // namespace zr
