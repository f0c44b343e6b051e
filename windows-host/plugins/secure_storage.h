/* vl_secure_storage.dll: the app's secure storage ("auth_token") over the Windows Credential
 * Manager, on the channel "com.vantorelwick.app/secure_storage". */
#ifndef VL_SECURE_STORAGE_H_
#define VL_SECURE_STORAGE_H_

#include "windows-host/engine/include/vl_embed.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef VL_SECURE_STORAGE_BUILDING
#define VL_SECURE_STORAGE_API __declspec(dllexport)
#else
#define VL_SECURE_STORAGE_API __declspec(dllimport)
#endif

VL_SECURE_STORAGE_API void VlSecureStoragePluginRegisterWithRegistrar(VlPluginRegistrar* registrar);

#ifdef __cplusplus
}
#endif

#endif /* VL_SECURE_STORAGE_H_ */
