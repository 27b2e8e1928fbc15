/*
 * Request method codes held in one byte; a request record starts at mtAny.
 */
#pragma once

enum TMethodType : unsigned char { mtAny = 0, mtGet = 1, mtPut = 2, mtPost = 3, mtHead = 4 };
