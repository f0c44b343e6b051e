#pragma once
// Labels the Git report's list, matrix and screen share. GUI thread only.

#include <QFont>
#include <QLabel>
#include <string>
#include <string_view>

#include "app/core/status_format.h"

namespace vl::app::gitreport {

std::string envLabel(std::string_view e);
QLabel* text(const std::string& t, QWidget* parent, const QFont& font, const char* role = nullptr);
QLabel* toned(const std::string& t, QWidget* parent, StatusTone tone, const QFont& font);
QLabel* mono(const std::string& t, QWidget* parent);

}  // namespace vl::app::gitreport
