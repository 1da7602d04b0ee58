// The target forms: loading the current target's settings into the members,
// filling its form, switching forms, the enabling rules, and the actions of
// the forms' controls.
//
// Not built yet: each operation records its call and does nothing else.
#include "CallLog.h"
#include "Controller.h"

void Controller::set_Button_Format(bool) {
  calllog::Record("set_Button_Format:");
}

void Controller::read_Button_Format() {
  calllog::Record("read_Button_Format");
}

void Controller::change_Utility_View(int) {
  calllog::Record("change_Utility_View:");
}

void Controller::set_Button_Enabled() {
  calllog::Record("set_Button_Enabled");
}

void Controller::set_ScanApplication_Enabled() {
  calllog::Record("set_ScanApplication_Enabled");
}
