#pragma once
// Giving the heap that a large piece of outside input took back to the
// system once it is done, so that the process's memory returns to where it
// was instead of staying with the allocator.

#include <cstddef>

// The heap an answer at least this large took is handed back; smaller ones
// leave it for the next allocations.
constexpr size_t GiveBackAfterBytes = 65536;

// Hands the heap back to the system when it goes out of scope after an
// answer of at least GiveBackAfterBytes. Declare it before the answer's text
// and parsed values, so that it runs once they are freed. Works on the
// calling thread's heap and the shared ones; it holds each heap while it walks
// it (milliseconds on a large one), so it is kept for large answers.
class HeapGivenBack {
public:
    explicit HeapGivenBack(size_t answerBytes) : large_(answerBytes >= GiveBackAfterBytes) {}
    ~HeapGivenBack();
    HeapGivenBack(const HeapGivenBack&) = delete;
    HeapGivenBack& operator=(const HeapGivenBack&) = delete;

    // Decides again once the answer's size is known.
    void SetAnswerBytes(size_t answerBytes) { large_ = answerBytes >= GiveBackAfterBytes; }

private:
    bool large_;
};
