#pragma once
#include <QString>

class CTevoApplication;

namespace vxtest {

// The application object of the launcher's in-process tests (offscreen).
CTevoApplication& testApp();

// A fresh temporary directory path for in-process tests; removed at exit.
QString scratchDir();

}  // namespace vxtest
