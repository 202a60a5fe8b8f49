#pragma once

#include <Durolith/Connection.h>
#include <Durolith/Exception.h>
#include <Durolith/IteratorHelper.h>
#include <Durolith/Map.h>
#include <Durolith/MapHelper.h>
