#pragma once
// A paste whose key went out but whose text nobody read before the receipt
// time ended never reached the field (an input method swallowed the key, say):
// no paste at all, and the text waits on the clipboard. The guarded insertion
// leaves these words as its clipboard recovery message; the road records such
// a delivery as a copy, not as a paste.
//
//   if (insertion.clipboardRecoveryMessage() == untakenPasteMessage) record.insertionResult = copied;

#include <string_view>

namespace Hushwright {

inline constexpr std::string_view untakenPasteMessage =
    "入力欄が貼り付けを受け取りませんでした。クリップボードに結果があります。貼り付けて使うか、「クリップボードを元に"
    "戻す」で元の内容に戻せます（次の聞き取りでも自動で戻します）";

} // namespace Hushwright
