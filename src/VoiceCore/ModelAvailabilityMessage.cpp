/*
 * Picks one Japanese sentence by the kind of a validation error and drops its names and sizes. The
 * pointer overload rethrows the error so that it ends in the same mapping.
 */
#include "VoiceCore/ModelAvailabilityMessage.h"

#include "VoiceCore/ModelValidator.h"

namespace VoiceCore::ModelAvailabilityMessage {

namespace {
constexpr const char* kGeneral = "モデルを確認できません。対応するモデル一式と読み取り権限を確認してください。";
constexpr const char* kIncomplete = "モデルの取得が完了していないか、ファイルが不完全です。取得し直してください。";
} // namespace

std::string describe(const std::exception& error) {
    // The pointer form of dynamic_cast yields null for other exception types instead of throwing.
    const auto* validation = dynamic_cast<const ModelValidationError*>(&error);
    if (!validation) return kGeneral;
    using Kind = ModelValidationError::Kind;
    switch (validation->kind()) {
    case Kind::invalidLocation: return "モデルの場所を読み取れません。保存先を指定し直してください。";
    case Kind::missingAsset: return "必要なファイルが不足しています。モデル一式を取得し直してください。";
    case Kind::invalidAsset:
        return "モデルの形式または内容が対応していません。対応するモデル一式を指定してください。";
    case Kind::unsafePath:
        return "モデルの参照先が選択したフォルダの外にあります。同じフォルダにモデル一式を揃えてください。";
    case Kind::incompleteDownload:
    case Kind::tooSmall: return kIncomplete;
    case Kind::tooLarge: return "対応する容量を超えています。このアプリに対応したモデルを指定してください。";
    }
    return kGeneral;
}

std::string describe(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!error) return kGeneral;
    try {
        // Catching by reference keeps the dynamic type, which the other overload needs for its
        // cast.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return kGeneral;
    }
}

} // namespace VoiceCore::ModelAvailabilityMessage
