#pragma once
// How the tracker's heap gives memory back. The records that wait for the
// program come in bursts (a flood of short sockets fills tens of thousands
// in a second, the next second may hold none): what a burst took must go
// back to the system once it is sent, not stay resident for the life of the
// tracker.

namespace flowtally::tracker {

// Sets the allocator up for that, once, before the tracker's threads start:
// one arena for every thread (they are few and seldom busy, and each arena
// of its own would keep its own free memory), buffers of 64 KB and more in
// mappings of their own at any size (freed, they go back at once; glibc
// would otherwise raise that threshold to the largest buffer ever freed and
// keep such buffers in the heap, which gives back only its top), and the
// heap's free top given back above 128 KB. False when the allocator refused.
bool KeepMemoryReturnable();

// Gives the heap's free pages back to the system, wherever they lie in it:
// after a large answer, whose records' small pieces (the folded owners'
// index, the names of processes gone) leave holes below what stays.
void GiveBackFreeMemory();

} // namespace flowtally::tracker
