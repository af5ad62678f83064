// The seam through which a test program watches PellixDll's load-time table.
// A program that defines pellixLoadTableObserver (and exports it, e.g. with
// -rdynamic) is told of each entry the table builds, in order, and of each
// entry's release at unload or exit, just after it happened. The library
// only declares it weak: in production no one defines it and nothing is told.
#pragma once

enum PellixLoadEvent {
    pellixLoadEntryBuilt = 1,
    pellixLoadEntryReleased = 2,
};

extern "C" __attribute__((visibility("default"))) void pellixLoadTableObserver(int event, int order,
                                                                                const char* object);
