// Methods "read", "write" and "delete" with a map argument {"key": text[, "value": text]}; a
// key is stored as the generic credential "Vantorelwick/<key>" of the current user.
#define VL_SECURE_STORAGE_BUILDING
#include "windows-host/plugins/secure_storage.h"

#include <wincred.h>

#include <memory>
#include <string>

#include "windows-host/core/utf.h"
#include "windows-host/engine/client/embed_client.h"

namespace {

using vl::winhost::MethodCall;
using vl::winhost::MethodError;
using vl::winhost::MethodResult;
using vl::winhost::Value;

// Keeps short texts for the app by turning method-channel calls into Credential Manager
// operations. Registration creates the channel, installs handle() and leaves the channel to the
// registrar's destruction callback. handle() checks the method name, then the key, and answers its
// result once on whichever path it takes. Nothing is held between calls, so what a later run reads
// comes from the credential store itself.
constexpr char kChannel[] = "com.vantorelwick.app/secure_storage";
constexpr std::size_t kMaxKey = 128;

// Non-ASCII bytes fail the range tests, which target() needs because it widens byte by byte. A '/'
// is refused too, so a key cannot add another level to the target name.
bool validKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::wstring target(const std::string& key) {
  std::wstring t = L"Vantorelwick/";
  t.append(key.begin(), key.end());  // ASCII only, checked by validKey
  return t;
}

void handle(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  const Value* key_value = call.argument.Find("key");
  const std::string* key = key_value ? key_value->Get<std::string>() : nullptr;
  // The method is tested before the key, so an unknown method gets NotImplemented even when its
  // key is missing or malformed.
  if (call.method != "read" && call.method != "write" && call.method != "delete") {
    result->NotImplemented();
    return;
  }
  if (!key || !validKey(*key)) {
    result->Error(
        {"bad_args", "a key of 1 to 128 letters, digits, '_', '-' or '.' is required", {}});
    return;
  }
  const std::wstring name = target(*key);
  if (call.method == "read") {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      // An absent credential is a successful null, which the caller can tell from an empty text
      // and from a failing store.
      if (GetLastError() == ERROR_NOT_FOUND)
        result->Success(Value());
      else
        result->Error({"storage_error", "the credential store could not be read", {}});
      return;
    }
    // The blob has no terminator, so its size sets the length. The text is copied before CredFree
    // releases the memory.
    std::string text(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    CredFree(cred);
    result->Success(Value(std::move(text)));
    return;
  }
  if (call.method == "delete") {
    // Deleting a key that does not exist counts as success, so a repeated delete does no harm.
    if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
      result->Error({"storage_error", "the credential could not be deleted", {}});
    else
      result->Success(Value());
    return;
  }
  const Value* v = call.argument.Find("value");
  const std::string* text = v ? v->Get<std::string>() : nullptr;
  // The limit counts UTF-8 bytes, not characters: 1280 letters of two bytes each just fit.
  if (!text || text->size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    result->Error({"bad_args", "a text value of at most 2560 bytes is required", {}});
    return;
  }
  std::wstring user = L"Vantorelwick";
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = const_cast<wchar_t*>(name.c_str());
  cred.CredentialBlobSize = static_cast<DWORD>(text->size());
  cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(text->data()));
  // The credential outlasts the logon session but stays on this computer.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  cred.UserName = user.data();
  if (!CredWriteW(&cred, 0))
    result->Error({"storage_error", "the credential could not be written", {}});
  else
    result->Success(Value());
}

}  // namespace

extern "C" void VlSecureStoragePluginRegisterWithRegistrar(VlPluginRegistrar* registrar) {
  VlMessenger* messenger = VlPluginRegistrarGetMessenger(registrar);
  if (!messenger) return;
  auto* channel = new vl::embed::MethodChannel(messenger, kChannel);
  channel->SetMethodCallHandler(handle);
  // The registrar's callback owns the channel from here on and deletes it.
  VlPluginRegistrarSetDestructionHandler(
      registrar, [](void* c) { delete static_cast<vl::embed::MethodChannel*>(c); }, channel);
}
