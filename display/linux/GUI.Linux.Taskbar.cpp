#include "display/linux/GUI.Linux.Taskbar.h"

namespace flowtally {

TTaskbarElement::TTaskbarElement(TCreated OnCreate) : m_onCreate(std::move(OnCreate)) {}

TTaskbarElement::~TTaskbarElement() = default;

void TTaskbarElement::ApplySettings() {}

void TTaskbarElement::Position() {}

} // namespace flowtally
