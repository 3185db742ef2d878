#pragma once

#include <QString>
#include <QtGlobal>

// How much memory this process may count on: the machine's, or less where
// the system grants the process less. Bounds on decoded audio are shares of
// it.

// The machine's memory, or the memory limit of the process's control group
// where that is lower. 4 GiB when the system will not say.
qint64 systemMemoryBytes();

// The memory limit that binds this process through its control groups, in
// bytes; 0 when none does. A process is limited by the group it runs in and
// by every group above it, so the lowest limit on its way up to the
// hierarchy's root wins. Both hierarchies count: the memory controller's
// own tree (version 1: "memory.limit_in_bytes") and the unified one
// (version 2: "memory.max"), found through the process's mount table, so a
// group mounted anywhere (or seen from inside a container, where the
// mount's root is the container's group) is read where it lies.
//
// `root` stands for "/": the files read are "<root>/proc/self/cgroup",
// "<root>/proc/self/mountinfo" and the group folders under the mount points
// those name, prefixed with `root` too. Tests pass a tree of their own.
qint64 controlGroupMemoryLimit(const QString& root = QStringLiteral("/"));
