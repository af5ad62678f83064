// libPellixDll.so takes every object file of the connection library's core
// and of its transport revision; this file only gives the target a source
// of its own.
