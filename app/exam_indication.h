#pragma once
// The exam request document of a consultation, as the exam preparation attaches it.
#include <string>

#include "shell/app.h"

namespace tavorin::consultation {

// Whether the consultation holds a request document that is on its way or with the service.
bool has_indication(const shell::AppHandle& app, const std::string& consultation_id);
// Replaces the consultation's unsent request documents with this one; never starts a consultation.
void attach_indication(const shell::AppHandle& app, const std::string& consultation_id,
                       const std::string& file_name, const std::string& mime_type, std::string bytes);

}  // namespace tavorin::consultation
