// Uploading the addon's saved files to the site.
#pragma once

#include "platform/app_handle.h"
#include "sync/settings.h"

namespace quilby {

// One run over the saved files of the stored folder; every outcome goes into the state, the
// settings file, the "status" event and (with notify) a desktop notification.
void upload_saved_files(AppHandle& app, const Shared& shared, bool forced, bool notify);

// The sync_now command's job and the tray item's thread body.
void sync_now_job(AppHandle& app, const Shared& shared);
void tray_sync_thread(AppHandle& app, const Shared& shared);

}  // namespace quilby
