// Under AddressSanitizer the allocator keeps the pages of the blocks it
// recycles instead of handing them back to the kernel every few seconds. The
// readers' tests read files of up to some hundred kilobytes into a fresh
// buffer tens of thousands of times: with the pages handed back, most of
// those buffers came in on fresh page faults, and each hand-back flushed the
// cached mappings on the other processors the test had run on. What is
// checked stays as it was: freed blocks still wait in the quarantine,
// poisoned, before reuse.
// In a build without the sanitizer nothing calls this.
extern "C" const char *__asan_default_options();

extern "C" const char *__asan_default_options()
{
    return "allocator_release_to_os_interval_ms=-1";
}
