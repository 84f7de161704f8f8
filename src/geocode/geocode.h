#pragma once
// Everything the rest of the system uses of the geocoding subsystem.

#include "geocode/answer_point.h"
#include "geocode/geocode_config.h"
#include "geocode/geocode_cache.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_gate.h"
#include "geocode/geocode_pause.h"
#include "geocode/geocode_result.h"
#include "geocode/geocode_services.h"
#include "geocode/house_geocode_query.h"
#include "geocode/nominatim_client.h"
#include "geocode/nominatim_query.h"
#include "geocode/place_level.h"
#include "geocode/yandex_client.h"
