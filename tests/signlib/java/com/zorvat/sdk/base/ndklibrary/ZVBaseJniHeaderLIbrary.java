package com.zorvat.sdk.base.ndklibrary;

import android.content.res.AssetManager;

/** The kit's Java face of libzvbaseheader, as the kit declares it. */
public final class ZVBaseJniHeaderLIbrary {
    static {
        System.loadLibrary("zvbaseheader");
    }

    private ZVBaseJniHeaderLIbrary() {}

    /** Logs the banner, loads the product locale; returns "". */
    public static native String jniInit(AssetManager assets);

    /** Stores the kit version (first call only) and returns a new 32-character nonce. */
    public static native String getNonce(String sdkVersion);

    /** The signature of the request at timeMillis, using the last nonce. */
    public static native String getReqSign(AssetManager assets, long timeMillis);
}
