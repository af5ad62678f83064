// The shared objects take every object file of their internal library;
// this file only gives the target a source of its own.
