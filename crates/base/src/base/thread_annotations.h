#ifndef QV_BASE_THREAD_ANNOTATIONS_H_
#define QV_BASE_THREAD_ANNOTATIONS_H_

// Locking rules written where the compiler can check them: clang's thread-safety attributes,
// which -Wthread-safety verifies (every clang build of the tree, the linux-clang preset and the
// fuzz build, has that warning as an error). Other compilers see nothing. The lock type that
// carries them is Mutex (mutex.h).
//
//   GUARDED_BY(m)        the member is read and written only while m is held
//   REQUIRES(m...)       the caller holds m
//   EXCLUDES(m...)       the caller does not hold m (the function takes it)
//   ACQUIRE / RELEASE    the function takes / lets go of the capability (this object's, when
//                        no argument is named)
//   CAPABILITY(name)     the class is a lock
//   SCOPED_CAPABILITY    the class holds a lock for its lifetime

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QV_BASE_THREAD_ANNOTATIONS_H_
