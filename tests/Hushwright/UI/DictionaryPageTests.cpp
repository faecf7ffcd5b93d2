/*
 * Tests the dictionary page in three layers: the ordering and search function on plain vectors,
 * then the entry editor with a save callback, then the page model on a real AppController. The
 * page model acts through a PageActions table whose lambdas append to the fixture's vectors, so a
 * test reads back what the page asked for. A save's outcome travels two ways, as the callback's
 * return value and through the controller's accepted flag and sequence number. The fixture sets
 * both from storeWorks, so a test flips that flag before the save it should affect.
 */
#include "Hushwright/UI/DictionaryPage.h"

#include <gtest/gtest.h>

#include "QmlHarness.h"
#include "WindowFixture.h"

namespace {

using namespace Hushwright::UI;
using VoiceCore::DictionaryEntry;

// The id is random, so two entries with equal texts are still different entries. A test that
// compares ids must therefore keep the entry it built. The default reading "r" is why most
// expected listings below end in "/r".
DictionaryEntry entry(std::string replacement, std::string reading = "r", bool enabled = true) {
    DictionaryEntry e;
    e.id = VoiceCore::UUID::random();
    e.replacement = std::move(replacement);
    e.reading = std::move(reading);
    e.category = "General";
    e.enabled = enabled;
    e.origin = VoiceCore::DictionaryOrigin::manual;
    return e;
}

// Replacement and reading are joined so that entries with equal replacements stay distinguishable:
// "same/b" before "same/a" shows that the stored order was kept, which the replacement alone could
// not.
std::vector<std::string> shown(const std::vector<DictionaryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.replacement + "/" + e.reading);
    return out;
}

TEST(DictionaryOrder, FileBrowserOrderStableAndFiltered) {
    struct Case {
        const char* name;
        std::vector<DictionaryEntry> stored;
        QString query;
        std::vector<std::string> listed;
    };
    // A plain comparison of character codes would fail the first cases: it puts "Item2" before
    // "item1" because capitals come first, "item10" before "item2" because 1 is less than 2, and
    // "Banana" before "apple".
    const std::vector<Case> cases{
        {"digits by value, case ignored", {entry("item10"), entry("Item2"), entry("item1")}, "",
         {"item1/r", "Item2/r", "item10/r"}},
        {"Japanese with numbers", {entry("項目10"), entry("項目2")}, "", {"項目2/r", "項目10/r"}},
        {"letter case", {entry("Banana"), entry("apple")}, "", {"apple/r", "Banana/r"}},
        {"equal replacements keep the stored order", {entry("same", "b"), entry("other"), entry("same", "a")}, "",
         {"other/r", "same/b", "same/a"}},
        {"upper-case replacement found by lower-case query", {entry("NEXT.JS", "ねくすと"), entry("foo")}, "next",
         {"NEXT.JS/ねくすと"}},
        {"found by its reading only", {entry("Next.js", "ねくすと"), entry("foo")}, "くす", {"Next.js/ねくすと"}},
        {"a query of blanks is literal", {entry("two words"), entry("one")}, " ", {"two words/r"}},
        {"disabled entries are searched too", {entry("off", "r", false)}, "off", {"off/r"}},
        {"nothing matches", {entry("apple")}, "zzz", {}},
        {"empty dictionary", {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected order is the same for all three locales, so digit values and letter case
        // must be handled alike even under "C", which by itself has no such rules.
        for (const char* locale : {"ja_JP", "en_US", "C"}) EXPECT_EQ(shown(dictionaryEntries(c.stored, c.query, locale)), c.listed) << locale;
    }
}

TEST(EntryEditor, TrimmingEnablingAndFailure) {
    std::vector<DictionaryEntry> saved;
    bool accept = false;
    // The callback captures accept by reference, so the same editor can be refused first and
    // accepted later. It records the entry before answering, so refused attempts are in saved as
    // well.
    EntryEditorModel editor(std::nullopt, "", QString::fromUtf8(editorGuidance.data()), [&](const DictionaryEntry& e) {
        saved.push_back(e);
        return accept;
    });
    EXPECT_EQ(editor.title(), "単語を追加");
    struct Step {
        QString reading, replacement;
        bool canSave;
    };
    const Step steps[] = {
        {"", "", false}, {" \n\t", "x", false}, {"x", "\u3000", false}, {" a", "\nb ", true},
    };
    for (const auto& s : steps) {
        editor.setReading(s.reading);
        editor.setReplacement(s.replacement);
        EXPECT_EQ(editor.canSave(), s.canSave) << s.reading.toStdString() << "|" << s.replacement.toStdString();
    }
    editor.setReading("  next js \n");
    editor.setReplacement(" Next.js ");
    // The entry handed to the callback is trimmed and filled with the defaults of a new entry,
    // whatever the callback then answers.
    EXPECT_FALSE(editor.save());
    EXPECT_TRUE(editor.failed());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].reading, "next js");
    EXPECT_EQ(saved[0].replacement, "Next.js");
    EXPECT_EQ(saved[0].category, "General");
    EXPECT_TRUE(saved[0].enabled);
    EXPECT_EQ(saved[0].origin, VoiceCore::DictionaryOrigin::manual);
    // The texts stay as typed, and the failure stays while they change.
    EXPECT_EQ(editor.reading(), "  next js \n");
    // After this the retry carries a different reading, so only the id can show that both attempts
    // mean the same entry.
    editor.setReading("next");
    EXPECT_TRUE(editor.failed());
    accept = true;
    EXPECT_TRUE(editor.save());
    EXPECT_EQ(saved[1].id, saved[0].id);  // one new entry, however often it is tried

    // An existing learned, disabled entry keeps everything but its texts.
    auto learned = entry("old", "おーるど", false);
    // Origin, category and the disabled state all differ from what a new entry gets. An editor
    // that rebuilt the entry instead of copying it would fail the comparison of the whole entry
    // below.
    learned.origin = VoiceCore::DictionaryOrigin::learned;
    learned.category = "学習";
    EntryEditorModel edit(learned, "ignored", "", [&](const DictionaryEntry& e) {
        saved.push_back(e);
        return true;
    });
    EXPECT_EQ(edit.title(), "単語を編集");
    EXPECT_EQ(edit.reading(), "おーるど");
    EXPECT_EQ(edit.replacement(), "old");
    edit.setReplacement("new");
    EXPECT_TRUE(edit.save());
    auto expected = learned;
    expected.replacement = "new";
    EXPECT_EQ(saved.back(), expected);

    // A selected word fills only the notation of a new entry.
    EntryEditorModel draft(std::nullopt, "Pamuli", "選択した語句です。", {});
    EXPECT_EQ(draft.reading(), "");
    EXPECT_EQ(draft.replacement(), "Pamuli");
    EXPECT_EQ(draft.guidance(), "選択した語句です。");
    // With the reading set, both texts are filled, so the refusal comes from the empty callback
    // and not from a missing text.
    draft.setReading("ぱむり");
    EXPECT_FALSE(draft.save());  // no save operation: refused
}

struct DictionaryModelTest : ::testing::Test {
    windowtest::ControllerHarness harness;
    std::unique_ptr<Hushwright::AppController> controller;
    std::vector<DictionaryEntry> saves, accepted, excluded;
    std::vector<VoiceCore::UUID> deletes;
    bool storeWorks = true;

    void SetUp() override {
        qmltest::ensureApplication();
        controller = harness.make(true);
    }
    // The lambdas hold a pointer to the fixture, so a page built with them must not outlive it.
    // The pages here are locals of the test body and end first.
    PageActions actions() {
        PageActions a;
        a.saveEntry = [this](const DictionaryEntry& e) {
            saves.push_back(e);
            // The result is stored before the sequence number moves, so whatever reacts to the new
            // number finds the matching result.
            controller->setDictionarySaveAccepted(storeWorks);
            controller->setDictionarySaveSequence(controller->dictionarySaveSequence() + 1);
            return storeWorks;
        };
        a.deleteEntry = [this](const VoiceCore::UUID& id) { deletes.push_back(id); };
        a.acceptCandidate = [this](const DictionaryEntry& e) { accepted.push_back(e); };
        a.excludeCandidate = [this](const DictionaryEntry& e) { excluded.push_back(e); };
        return a;
    }
};

TEST_F(DictionaryModelTest, ListSheetsAndActions) {
    DictionaryPageModel page(*controller, actions(), 0);
    EXPECT_FALSE(page.showCandidates());
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(page.emptyTitle(), "単語はありません");
    page.setQuery("x");
    EXPECT_EQ(page.emptyTitle(), "見つかりませんでした");
    page.setQuery("");

    const auto b = entry("Banana", "ばなな");
    const auto a = entry("apple", "あっぷる", false);
    // Stored as Banana, apple but shown as apple, Banana. Row numbers in the rest of this test
    // count in the shown order: 0 is apple, 1 is Banana.
    controller->setDictionary({b, a});
    ASSERT_EQ(page.rowCount(), 2);
    EXPECT_EQ(page.data(page.index(0), DictionaryPageModel::replacementRole).toString(), "apple");
    EXPECT_FALSE(page.data(page.index(0), DictionaryPageModel::enabledRole).toBool());

    // The page passes on a copy with the flag flipped. The recording action does not put it into
    // the controller's dictionary, so the rows keep their order for the steps below.
    page.toggleEnabled(0);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_TRUE(saves[0].enabled);
    EXPECT_EQ(saves[0].id, a.id);
    EXPECT_TRUE(page.saveAccepted());

    page.openEdit(1);
    ASSERT_TRUE(page.editor());
    EXPECT_EQ(page.editor()->title(), "単語を編集");
    storeWorks = false;
    EXPECT_FALSE(page.saveEditor());
    EXPECT_TRUE(page.editor());  // stays open with the failure
    EXPECT_TRUE(page.editor()->failed());
    EXPECT_FALSE(page.saveAccepted());
    storeWorks = true;
    EXPECT_TRUE(page.saveEditor());
    EXPECT_FALSE(page.editor());
    page.openAdd();
    EXPECT_EQ(page.editor()->guidance(), "よく使う言葉を、いつもの表記に。");
    page.closeEditor();
    EXPECT_FALSE(page.editor());

    // The cancelled request names apple and the confirmed one Banana. Finding Banana's id alone
    // shows that the cancelled request left nothing behind and that the row is looked up in the
    // shown order.
    page.requestDelete(0);
    page.cancelDelete();
    EXPECT_TRUE(deletes.empty());
    page.requestDelete(1);
    page.confirmDelete();
    EXPECT_EQ(deletes, std::vector<VoiceCore::UUID>{b.id});
}

TEST_F(DictionaryModelTest, Candidates) {
    DictionaryPageModel opened(*controller, actions(), 1);
    EXPECT_TRUE(opened.showCandidates());  // even without candidates
    EXPECT_TRUE(opened.candidatesButton().isEmpty());
    // Of the tabs tried, 1 alone opens the candidates. Values outside the range, such as -1 and 2,
    // behave like 0 and are not an error.
    for (int tab : {-1, 0, 2}) EXPECT_FALSE(DictionaryPageModel(*controller, actions(), tab).showCandidates());

    controller->setLearningCandidates({entry("A"), entry("B"), entry("C")});
    EXPECT_EQ(opened.candidatesButton(), "以前の学習候補を見る（3）");
    EXPECT_EQ(opened.candidates().size(), 3);
    // The actions merely record, so the candidate list does not shrink in between: index 1 is B
    // and index 2 is still C.
    opened.acceptCandidate(1);
    opened.excludeCandidate(2);
    opened.acceptCandidate(7);  // gone meanwhile: nothing
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].replacement, "B");
    EXPECT_EQ(excluded[0].replacement, "C");
    controller->setLearningCandidates({});
    EXPECT_TRUE(opened.candidatesButton().isEmpty());
    EXPECT_TRUE(opened.showCandidates());  // the sheet stays open with an empty list
}

}  // namespace
