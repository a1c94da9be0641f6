package com.zorvat.signlib.test;

import android.content.Context;
import android.content.res.AssetManager;
import com.zorvat.sdk.base.ndklibrary.ZVBaseJniHeaderLIbrary;

import java.io.File;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.security.Security;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;

/**
 * Tests of libzvbaseheader in a real JVM. Usage: SignlibTest GROUP, where
 * GROUP is sign, config, threads or failures; each group needs a fresh JVM
 * because the library keeps its product locale and version for the whole
 * process (config starts one child JVM per asset case). The expected digit
 * table comes from -Dzv.hexcode as the list of character codes the build
 * uses ("0x30,0x31,..."). Exits 0 when every check passed.
 */
public final class SignlibTest {
    static final String ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIGKLMNOPQRSTUVWXYZ1234567890";
    static final String BANNER = "E/JNILog: [ZVBaseJni]  Version 1.0.0 \n";

    static char[] hexCode;
    static int failures = 0;

    public static void main(String[] args) throws Exception {
        hexCode = parseHexCode(System.getProperty("zv.hexcode", ""));
        String group = args.length > 0 ? args[0] : "";
        switch (group) {
            case "sign": testSign(); break;
            case "config": testConfig(); break;
            case "threads": testThreads(); break;
            case "failures": testFailures(); break;
            case "child": child(args); return;
            default:
                System.err.println("unknown group: " + group);
                System.exit(2);
        }
        if (failures > 0) {
            System.out.println(group + ": " + failures + " check(s) FAILED");
            System.exit(1);
        }
        System.out.println(group + ": all checks passed");
    }

    // ---- helpers -------------------------------------------------------

    static char[] parseHexCode(String codes) {
        String[] parts = codes.split(",");
        if (parts.length != 16) throw new IllegalArgumentException("zv.hexcode must list 16 codes: " + codes);
        char[] table = new char[16];
        for (int i = 0; i < 16; i++) table[i] = (char) Integer.decode(parts[i].trim()).intValue();
        return table;
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAIL: " + what);
        }
    }

    static void checkEq(String expected, String actual, String what) {
        check(expected.equals(actual), what + ": expected <" + escape(expected) + "> got <" + escape(actual) + ">");
    }

    static String escape(String s) {
        if (s == null) return "null";
        return s.replace("\r", "\\r").replace("\n", "\\n");
    }

    /** MD5 written with the given table, high nibble first. */
    static String hex(byte[] digest, char[] table) {
        StringBuilder sb = new StringBuilder();
        for (byte b : digest) {
            sb.append(table[(b >> 4) & 0x0f]).append(table[b & 0x0f]);
        }
        return sb.toString();
    }

    static byte[] md5(byte[] data) {
        try {
            return MessageDigest.getInstance("MD5").digest(data);
        } catch (NoSuchAlgorithmException e) {
            throw new AssertionError(e);
        }
    }

    /** The signature the server computes for a signed text (cut to 199 bytes like the library's buffer). */
    static String expectedSign(String text) {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        if (bytes.length > 199) bytes = Arrays.copyOf(bytes, 199);
        return hex(md5(bytes), hexCode);
    }

    static Path assetDir(String content) throws IOException {
        Path dir = Files.createTempDirectory("zvassets");
        dir.toFile().deleteOnExit();
        if (content != null) {
            Path cfg = dir.resolve("zvgame.cfg");
            Files.write(cfg, content.getBytes(StandardCharsets.ISO_8859_1));
            cfg.toFile().deleteOnExit();
        }
        return dir;
    }

    static void checkNonce(String nonce, String what) {
        check(nonce != null && nonce.length() == 32, what + ": nonce length 32: " + nonce);
        if (nonce == null) return;
        for (int i = 0; i < nonce.length(); i++) {
            char c = nonce.charAt(i);
            check(ALPHABET.indexOf(c) >= 0 && c != 'J', what + ": nonce character '" + c + "' in " + nonce);
        }
    }

    /** Our MessageDigest oracle against md5sum, which nobody here wrote. */
    static void checkOracle() throws Exception {
        String text = "12345678en|1.0.0|1501|abcdefghijklmnopqrstuvwxyzABCDEF";
        Process p = new ProcessBuilder("md5sum").start();
        p.getOutputStream().write(text.getBytes(StandardCharsets.UTF_8));
        p.getOutputStream().close();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
        p.waitFor();
        checkEq(out.split(" ")[0], hex(md5(text.getBytes(StandardCharsets.UTF_8)), "0123456789abcdef".toCharArray()),
                "MessageDigest oracle agrees with md5sum");
    }

    // ---- sign: one process, the normal calling sequence ---------------------

    static void testSign() throws Exception {
        checkOracle();
        Context context = new Context(assetDir("serviceId=12345678\nlocaleId=en\n").toString());
        AssetManager am = context.getAssets();

        // No nonce yet: an empty signature, and no exception reaches us.
        checkEq("", ZVBaseJniHeaderLIbrary.getReqSign(am, 0), "getReqSign before any getNonce");

        checkEq("", ZVBaseJniHeaderLIbrary.jniInit(am), "jniInit result");
        checkEq("", ZVBaseJniHeaderLIbrary.jniInit(am), "second jniInit result");

        // Nonces: length, alphabet, no repeats, and the alphabet is really used.
        Set<String> nonces = new HashSet<>();
        Set<Character> seen = new HashSet<>();
        for (int i = 0; i < 3000; i++) {
            String n = ZVBaseJniHeaderLIbrary.getNonce("1.0.0");
            checkNonce(n, "nonce " + i);
            check(nonces.add(n), "nonce repeated: " + n);
            for (char c : n.toCharArray()) seen.add(c);
        }
        check(seen.size() == 61, "nonces use all 61 distinct alphabet characters, saw " + seen.size());

        // The first version stays; the latest nonce counts.
        String n1 = ZVBaseJniHeaderLIbrary.getNonce("2.0.0");
        String n2 = ZVBaseJniHeaderLIbrary.getNonce("3.0.0");
        check(!n1.equals(n2), "two getNonce calls give different nonces");
        checkEq(expectedSign("12345678en|1.0.0|1501|" + n2), ZVBaseJniHeaderLIbrary.getReqSign(am, 90061000L),
                "signature uses the first version and the latest nonce");

        // Whole minutes, signed division truncating toward zero.
        Object[][] times = {
            {0L, "0"}, {59999L, "0"}, {60000L, "1"}, {119999L, "1"}, {-1L, "0"}, {-59999L, "0"},
            {-60000L, "-1"}, {-60001L, "-1"}, {-119999L, "-1"}, {-120000L, "-2"},
            {Long.MAX_VALUE, "153722867280912"}, {Long.MIN_VALUE, "-153722867280912"},
        };
        for (Object[] t : times) {
            long ms = (Long) t[0];
            checkEq(expectedSign("12345678en|1.0.0|" + t[1] + "|" + n2), ZVBaseJniHeaderLIbrary.getReqSign(am, ms),
                    "signature at " + ms + " ms");
        }

        // The asset was read once: a changed asset and another manager change nothing.
        Files.write(Path.of(am.getAssetDir(), "zvgame.cfg"), "serviceId=99999999\nlocaleId=zz\n".getBytes());
        AssetManager other = new AssetManager(assetDir("serviceId=77777777\nlocaleId=xx\n").toString());
        ZVBaseJniHeaderLIbrary.jniInit(other);
        checkEq(expectedSign("12345678en|1.0.0|1|" + n2), ZVBaseJniHeaderLIbrary.getReqSign(other, 60000),
                "product locale loaded once per process");
        checkEq(expectedSign("12345678en|1.0.0|1|" + n2), ZVBaseJniHeaderLIbrary.getReqSign(null, 60000),
                "getReqSign with a null asset manager once loaded");
    }

    // ---- config: one child JVM per asset case ------------------------------

    /** Child: [assetDir or "-" for a null manager] [version] [jniInit calls]; prints nonce= and sign=. */
    static void child(String[] args) {
        AssetManager am = args[1].equals("-") ? null : new AssetManager(args[1]);
        int inits = Integer.parseInt(args[3]);
        for (int i = 0; i < inits; i++) {
            if (!"".equals(ZVBaseJniHeaderLIbrary.jniInit(am))) System.out.println("jniInit returned non-empty");
        }
        String nonce = ZVBaseJniHeaderLIbrary.getNonce(args[2]);
        System.out.println("nonce=" + nonce);
        System.out.println("sign=" + ZVBaseJniHeaderLIbrary.getReqSign(am, 90061000L));
    }

    static final class ChildResult {
        String nonce = "";
        String sign = "";
        String stderr = "";
        int exit;
    }

    static ChildResult runChild(String assetDir, String version, int inits) throws Exception {
        File out = File.createTempFile("zvchild", ".out");
        File err = File.createTempFile("zvchild", ".err");
        out.deleteOnExit();
        err.deleteOnExit();
        List<String> cmd = new ArrayList<>(List.of(
            Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
            "-Djava.library.path=" + System.getProperty("java.library.path"),
            "-Dzv.hexcode=" + System.getProperty("zv.hexcode"),
            "-cp", System.getProperty("java.class.path"),
            SignlibTest.class.getName(), "child", assetDir, version, Integer.toString(inits)));
        Process p = new ProcessBuilder(cmd).redirectOutput(out).redirectError(err).start();
        ChildResult r = new ChildResult();
        if (!p.waitFor(60, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            r.exit = -1;
            return r;
        }
        r.exit = p.exitValue();
        for (String line : Files.readAllLines(out.toPath())) {
            if (line.startsWith("nonce=")) r.nonce = line.substring(6);
            if (line.startsWith("sign=")) r.sign = line.substring(5);
        }
        r.stderr = Files.readString(err.toPath());
        return r;
    }

    static int count(String haystack, String needle) {
        int n = 0;
        for (int i = haystack.indexOf(needle); i >= 0; i = haystack.indexOf(needle, i + 1)) n++;
        return n;
    }

    static void testConfig() throws Exception {
        final String MISSING = "\u0000missing";
        final String DIRECTORY = "\u0000directory";
        final String NULL_MANAGER = "\u0000null";
        String longVersion = "v".repeat(300);
        // name, asset text (or a marker for a missing one), version, jniInit calls, expected product locale
        Object[][] cases = {
            {"plain", "serviceId=12345678\nlocaleId=en\n", "1.0.0", 2, "12345678en"},
            {"no jniInit: getReqSign loads it", "serviceId=12345678\nlocaleId=en\n", "1.0.0", 0, "12345678en"},
            {"values cut to 8 and 2", "serviceId=123456789012\nlocaleId=en_US\n", "1.0.0", 1, "12345678en"},
            {"two-character separator shifts", "serviceId =12345678\nlocaleId =en\n", "1.0.0", 1, "=1234567=e"},
            {"CR-LF keeps the CR", "serviceId=1234\r\nlocaleId=en\r\n", "1.0.0", 1, "1234\ren"},
            {"last line of a key counts", "serviceId=11111111\nserviceId=22\nlocaleId=fr\nlocaleId=de\n", "1.0.0", 1, "22de"},
            {"key anywhere, value at a fixed column", "# serviceId=99\n", "1.0.0", 1, "d=99"},
            {"both keys on one line", "serviceId=12345678 localeId=en\n", "1.0.0", 1, "12345678"},
            {"lines ending before the value", "serviceId\nlocaleId\n", "1.0.0", 1, ""},
            {"lines ending at the value", "serviceId=\nlocaleId=", "1.0.0", 1, ""},
            {"blank and other lines skipped", "\n\nfoo=bar\n\nlocaleId=ja\n\n", "1.0.0", 1, "ja"},
            {"no final newline", "localeId=ko\nserviceId=87654321", "1.0.0", 1, "87654321ko"},
            {"NUL ends the text", "serviceId=12\u0000\nlocaleId=en\n", "1.0.0", 1, "12"},
            {"empty asset", "", "1.0.0", 1, ""},
            {"missing asset", MISSING, "1.0.0", 1, ""},
            {"asset is a directory", DIRECTORY, "1.0.0", 1, ""},
            {"null asset manager", NULL_MANAGER, "1.0.0", 1, ""},
            {"signed text cut to 199 bytes", "serviceId=12345678\nlocaleId=en\n", longVersion, 1, "12345678en"},
        };
        for (Object[] c : cases) {
            String name = (String) c[0];
            String content = (String) c[1];
            String dir;
            if (content == NULL_MANAGER) {
                dir = "-";
            } else if (content == MISSING) {
                dir = assetDir(null).toString();
            } else if (content == DIRECTORY) {
                Path d = assetDir(null);
                Files.createDirectory(d.resolve("zvgame.cfg")).toFile().deleteOnExit();
                dir = d.toString();
            } else {
                dir = assetDir(content).toString();
            }
            String version = (String) c[2];
            int inits = (Integer) c[3];
            ChildResult r = runChild(dir, version, inits);
            check(r.exit == 0, name + ": child exit status " + r.exit + "\n" + r.stderr);
            checkNonce(r.nonce, name);
            checkEq(expectedSign(c[4] + "|" + version + "|1501|" + r.nonce), r.sign, name);
            check(count(r.stderr, BANNER) == inits, name + ": " + inits + " banner line(s) in:\n" + r.stderr);
            check(!r.stderr.contains("WARNING") && !r.stderr.contains("Exception"), name + ": clean stderr:\n" + r.stderr);
        }
    }

    // ---- threads ---------------------------------------------------------

    static void testThreads() throws Exception {
        // Racing loads: every thread offers a different asset; one wins, all agree.
        final int racers = 16;
        ZVBaseJniHeaderLIbrary.getNonce("1.0.0");
        String nonce = ZVBaseJniHeaderLIbrary.getNonce("1.0.0");
        Map<String, String> candidates = new HashMap<>();
        AssetManager[] managers = new AssetManager[racers];
        for (int i = 0; i < racers; i++) {
            String sid = String.format("%08d", i);
            managers[i] = new AssetManager(assetDir("serviceId=" + sid + "\nlocaleId=en\n").toString());
            candidates.put(expectedSign(sid + "en|1.0.0|0|" + nonce), sid);
        }
        CyclicBarrier barrier = new CyclicBarrier(racers);
        String[] results = new String[racers];
        Thread[] threads = new Thread[racers];
        for (int i = 0; i < racers; i++) {
            final int k = i;
            threads[i] = new Thread(() -> {
                try {
                    barrier.await();
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
                results[k] = ZVBaseJniHeaderLIbrary.getReqSign(managers[k], 1000);
            });
            threads[i].start();
        }
        for (Thread t : threads) t.join();
        check(candidates.containsKey(results[0]), "racing load gives one of the offered locales: " + results[0]);
        for (String r : results) checkEq(results[0], r, "all racers see the same product locale");

        // Nonces replaced while other threads sign: every signature belongs to a
        // nonce that was handed out, and -Xcheck:jni sees no released reference used.
        final int writers = 6, readers = 6, rounds = 3000;
        Set<String> issued = ConcurrentHashMap.newKeySet();
        List<String> signs = java.util.Collections.synchronizedList(new ArrayList<>());
        List<Thread> pool = new ArrayList<>();
        for (int w = 0; w < writers; w++) {
            pool.add(new Thread(() -> {
                for (int i = 0; i < rounds; i++) issued.add(ZVBaseJniHeaderLIbrary.getNonce("9.9.9"));
            }));
        }
        for (int r = 0; r < readers; r++) {
            pool.add(new Thread(() -> {
                for (int i = 0; i < rounds; i++) signs.add(ZVBaseJniHeaderLIbrary.getReqSign(managers[0], 0));
            }));
        }
        for (Thread t : pool) t.start();
        for (Thread t : pool) t.join();
        issued.add(nonce);
        String locale = candidates.get(results[0]);
        Set<String> valid = new HashSet<>();
        for (String n : issued) valid.add(expectedSign(locale + "en|1.0.0|0|" + n));
        int bad = 0;
        for (String s : signs) if (!valid.contains(s)) bad++;
        check(bad == 0, bad + " of " + signs.size() + " concurrent signatures match no issued nonce");
        check(issued.size() == writers * rounds + 1, "concurrent nonces are unique: " + issued.size());

        // Replaced nonces are released: their strings become collectable.
        List<WeakReference<String>> refs = new ArrayList<>();
        for (int i = 0; i < 5000; i++) refs.add(new WeakReference<>(ZVBaseJniHeaderLIbrary.getNonce("1")));
        int alive = refs.size();
        for (int attempt = 0; attempt < 20 && alive > 1; attempt++) {
            System.gc();
            Thread.sleep(50);
            alive = 0;
            for (WeakReference<String> w : refs) if (w.get() != null) alive++;
        }
        check(alive <= 1, "replaced nonces stay referenced: " + alive + " of 5000 still alive");
    }

    // ---- failures ----------------------------------------------------------

    static void testFailures() throws Exception {
        AssetManager am = new AssetManager(assetDir("serviceId=12345678\nlocaleId=en\n").toString());
        checkEq("", ZVBaseJniHeaderLIbrary.getReqSign(am, 60000), "getReqSign before getNonce is empty");
        String nonce = ZVBaseJniHeaderLIbrary.getNonce("1.0.0");

        // MessageDigest.getInstance("MD5") throws once no provider offers MD5.
        Provider[] providers = Security.getProviders();
        for (Provider p : providers) Security.removeProvider(p.getName());
        boolean threw = false;
        try {
            MessageDigest.getInstance("MD5");
        } catch (NoSuchAlgorithmException e) {
            threw = true;
        }
        check(threw, "setup: MessageDigest.getInstance throws without providers");
        String sign = "unset";
        try {
            sign = ZVBaseJniHeaderLIbrary.getReqSign(am, 60000);
        } catch (Throwable t) {
            check(false, "getReqSign let an exception through: " + t);
        }
        checkEq("", sign, "getReqSign after a MessageDigest exception");
        for (int i = 0; i < providers.length; i++) Security.insertProviderAt(providers[i], i + 1);

        checkEq(expectedSign("12345678en|1.0.0|1|" + nonce), ZVBaseJniHeaderLIbrary.getReqSign(am, 60000),
                "signing works again once MD5 is back");
    }
}
